/*
 * Answers text, reference and symbol queries from a loaded index without opening workspace files.
 * A request is checked first, then the index is loaded, and IndexSearch walks the documents in
 * index order, choosing a matcher by query kind and case sensitivity. Case-sensitive text and
 * reference matchers go through the previews line by line, while the folded ones search one
 * lower-cased copy of all lines and map byte offsets back to lines through the entry's tables.
 * Each line gives at most one match, and a matcher returning true means the result limit was
 * reached and the walk must stop.
 */
#include "desktop/src/project_index/index_search.h"

#include <algorithm>

#include "desktop/src/lib/unicode.h"
#include "desktop/src/search/substring_finder.h"
#include "desktop/src/workspace_fs/relative_path.h"

namespace zarim {
namespace {

// Bytes of non-ASCII characters are not token bytes, so such characters end a token: "caféx" holds
// the tokens "caf" and "x".
bool is_token_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$';
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool ascii_equal_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The first token of `preview` equal to `query`: its character column.
std::optional<std::uint64_t> reference_column(std::string_view preview, std::string_view query,
                                              bool case_sensitive) {
  // Tokens are maximal runs of token bytes and must equal the query whole. For "bar" in
  // "foo(bar)", the run "foo" is passed over, the parenthesis is skipped, and the token at byte 4
  // gives column 5.
  std::size_t i = 0;
  while (i < preview.size()) {
    if (!is_token_byte(preview[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < preview.size() && is_token_byte(preview[end])) ++end;
    const std::string_view token = preview.substr(i, end - i);
    if (case_sensitive ? token == query : ascii_equal_folded(token, query)) {
      return count_chars(preview.substr(0, i)) + 1;
    }
    i = end;
  }
  return std::nullopt;
}

// True when no token byte touches the stretch on either side, so "foo" is bounded in "(foo)" but
// not in "foobar". `pos + size` must not exceed the text's length; callers make sure of that
// first.
bool bounded_at(std::string_view text, std::size_t pos, std::size_t size) {
  return (pos == 0 || !is_token_byte(text[pos - 1])) &&
         (pos + size == text.size() || !is_token_byte(text[pos + size]));
}

ApiError invalid_query() {
  return new_api_error("invalid_index_query",
                       "The project index query must contain between 1 and 256 characters.");
}

// Walks the documents that pass the filter and collects matches until the
// limit.
class IndexSearch {
 public:
  // The entry, the request and the text behind `query` are kept by reference and must outlive the
  // search. `finder_` is built from `folded_query_`, which works because that member is declared,
  // and so initialized, before it.
  IndexSearch(const ProjectIndexCacheEntry& entry, const SearchProjectIndexRequest& request,
              std::string_view query, std::uint64_t limit)
      : entry_(entry),
        request_(request),
        query_(query),
        limit_(limit),
        folded_query_(request.case_sensitive ? std::string(query) : unicode_lowercase(query)),
        finder_(request.case_sensitive ? std::string(query) : folded_query_) {}

  SearchOutcome run(const std::optional<std::string>& prefix) {
    const auto& documents = entry_.index.documents;
    // A query such as "a.b" can never equal a single token, so reference searches give no matches
    // for it, though the documents still count as scanned.
    reference_query_ok_ = std::all_of(query_.begin(), query_.end(), is_token_byte);
    bool stopped = false;
    for (std::size_t d = 0; d < documents.size() && !stopped; ++d) {
      const IndexedDocument& doc = documents[d];
      // The prefix matches whole path components: "src" admits "src" itself and "src/a.ts" but not
      // "src2/a.ts".
      if (prefix && !(doc.path == *prefix || (doc.path.size() > prefix->size() &&
                                              doc.path.starts_with(*prefix) &&
                                              doc.path[prefix->size()] == '/'))) {
        continue;
      }
      ++outcome_.files_scanned;
      stopped = search_document(d);
    }
    // Reaching the limit counts as truncated even if no further match exists, because the walk
    // stops without looking.
    outcome_.truncated = stopped || entry_.index.truncated;
    outcome_.files_skipped = entry_.index.files_skipped;
    // Moves the result out, so an IndexSearch serves a single run.
    return std::move(outcome_);
  }

 private:
  // True when the limit was reached.
  bool add(const IndexedDocument& doc, const IndexedLine& line, std::uint64_t column) {
    // The limit is at least 1 after clamping, so testing it after the push never lets the list
    // exceed it.
    outcome_.matches.push_back(SearchMatch{doc.path, line.number, column, line.preview});
    return outcome_.matches.size() >= limit_;
  }

  bool search_document(std::size_t d) {
    const IndexedDocument& doc = entry_.index.documents[d];
    switch (request_.kind) {
      case ProjectIndexQueryKind::kText:
        return request_.case_sensitive ? text_exact(doc) : text_folded(d);
      case ProjectIndexQueryKind::kReference:
        if (!reference_query_ok_) return false;
        return request_.case_sensitive ? reference_exact(doc) : reference_folded(d);
      case ProjectIndexQueryKind::kSymbol:
        return symbols(doc);
    }
    return false;
  }

  bool text_exact(const IndexedDocument& doc) {
    for (const IndexedLine& line : doc.lines) {
      const std::size_t hit = finder_.find(line.preview, 0);
      if (hit == SubstringFinder::npos) continue;
      // The finder reports bytes; counting the characters before the hit gives the 1-based column.
      if (add(doc, line, count_chars(std::string_view(line.preview).substr(0, hit)) + 1)) {
        return true;
      }
    }
    return false;
  }

  // Over the document's stretch of the lower-cased copy at once; a hit that
  // runs past its line's end is no match in that line (nor can a later one be).
  bool text_folded(std::size_t d) {
    const IndexedDocument& doc = entry_.index.documents[d];
    std::size_t line = entry_.document_line[d];
    const std::size_t last = entry_.document_line[d + 1];
    if (line == last) return false;
    // The view starts at the beginning of the whole copy, not at this document, so hits compare
    // directly with `line_start`. Each line is followed by one extra byte. Previews "Ab" and "cD"
    // lie as "ab", a byte, "cd", a byte, with starts 0, 3 and 6; a query "D" hits at 4, which
    // falls in the second line and gives column 2.
    const std::string_view lowered(entry_.lowered.data(), entry_.line_start[last]);
    const std::size_t first = line;
    std::size_t pos = entry_.line_start[line];
    while (pos < lowered.size()) {
      const std::size_t hit = finder_.find(lowered, pos);
      if (hit == SubstringFinder::npos) return false;
      while (entry_.line_start[line + 1] <= hit) ++line;
      const std::size_t start = entry_.line_start[line];
      const std::size_t end = entry_.line_start[line + 1] - 1;
      // `end` leaves out the byte after the line, so a hit that reaches into it or the next line
      // is not counted.
      if (hit + folded_query_.size() <= end) {
        if (add(doc, doc.lines[line - first], count_chars(lowered.substr(start, hit - start)) + 1)) {
          return true;
        }
      }
      // Continues at the next line whether or not this one matched, which keeps it to one match
      // per line.
      pos = end + 1;
      ++line;
      if (line == last) return false;
    }
    return false;
  }

  bool reference_exact(const IndexedDocument& doc) {
    for (const IndexedLine& line : doc.lines) {
      const std::string_view preview = line.preview;
      // Retries one byte further while a hit is only part of a longer token. For "foo" in "foofoo
      // foo", the hits at 0 and 3 fail and the one at 7 gives column 8.
      for (std::size_t hit = finder_.find(preview, 0); hit != SubstringFinder::npos;
           hit = finder_.find(preview, hit + 1)) {
        if (bounded_at(preview, hit, query_.size())) {
          if (add(doc, line, count_chars(preview.substr(0, hit)) + 1)) return true;
          break;
        }
      }
    }
    return false;
  }

  // Candidates from the lower-cased copy; ASCII lines are checked there
  // (lowering kept every byte in place), others token by token.
  bool reference_folded(std::size_t d) {
    const IndexedDocument& doc = entry_.index.documents[d];
    std::size_t line = entry_.document_line[d];
    const std::size_t last = entry_.document_line[d + 1];
    if (line == last) return false;
    const std::string_view lowered(entry_.lowered.data(), entry_.line_start[last]);
    const std::size_t first = line;
    std::size_t pos = entry_.line_start[line];
    while (pos < lowered.size()) {
      const std::size_t hit = finder_.find(lowered, pos);
      if (hit == SubstringFinder::npos) return false;
      while (entry_.line_start[line + 1] <= hit) ++line;
      const std::size_t start = entry_.line_start[line];
      const std::size_t end = entry_.line_start[line + 1] - 1;
      const IndexedLine& indexed = doc.lines[line - first];
      std::optional<std::uint64_t> column;
      bool line_done = true;
      // Lower-casing can turn a non-ASCII character into an ASCII letter, as the Kelvin sign
      // becomes "k", or change its byte length. A hit in such a line is therefore only a hint, and
      // the original preview decides.
      if (!entry_.line_ascii[line]) {
        column = reference_column(indexed.preview, query_, false);
      } else if (hit + query_.size() <= end &&
                 bounded_at(lowered.substr(start, end - start), hit - start, query_.size())) {
        // In an ASCII line bytes and characters agree, so the offset is the column. The query's
        // own size fits the lowered text too, since a reference query holds only ASCII token
        // bytes.
        column = hit - start + 1;
      } else if (hit + query_.size() <= end) {
        line_done = false;  // a later occurrence in this line may be a whole token
      }
      if (column && add(doc, indexed, *column)) return true;
      if (!line_done) {
        // Stays on the same line: "foo" in "foobar foo" fails at 0, resumes at 1 and matches at 7.
        pos = hit + 1;
        continue;
      }
      pos = end + 1;
      ++line;
      if (line == last) return false;
    }
    return false;
  }

  bool symbols(const IndexedDocument& doc) {
    for (const IndexedLine& line : doc.lines) {
      const std::string* chosen = nullptr;
      for (const std::string& symbol : line.symbols) {
        // An empty query takes the line's first symbol, so it lists one symbol for each line that
        // has any.
        if (query_.empty()) {
          chosen = &symbol;
          break;
        }
        if (request_.case_sensitive) {
          if (text_contains(query_, symbol)) chosen = &symbol;
        } else {
          // Symbols are ASCII, so ASCII lowering is their full lower case.
          std::string folded = symbol;
          for (char& c : folded) c = ascii_lower(c);
          if (text_contains(folded_query_, folded)) chosen = &symbol;
        }
        if (chosen) break;
      }
      if (!chosen) continue;
      // The column is where the symbol starts, not where the query lies in it: "dex" finds
      // "make_index" in "fn make_index()" at column 4. If the preview does not contain the chosen
      // symbol, the line is dropped without trying its other symbols.
      const std::size_t at = std::string_view(line.preview).find(*chosen);
      if (at == std::string_view::npos) continue;
      if (add(doc, line, count_chars(std::string_view(line.preview).substr(0, at)) + 1)) {
        return true;
      }
    }
    return false;
  }

  const ProjectIndexCacheEntry& entry_;
  const SearchProjectIndexRequest& request_;
  std::string_view query_;
  std::uint64_t limit_;
  std::string folded_query_;
  SubstringFinder finder_;
  bool reference_query_ok_ = false;
  SearchOutcome outcome_;
};

}  // namespace

// Gives the 1-based character column of the first occurrence, or nullopt. When folding, the column
// is counted in the lower-cased preview. An empty needle is found at column 1.
std::optional<std::uint64_t> find_text_column(std::string_view preview, std::string_view needle,
                                              bool case_sensitive) {
  if (case_sensitive) {
    const std::size_t at = preview.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    return count_chars(preview.substr(0, at)) + 1;
  }
  const std::string lower_preview = unicode_lowercase(preview);
  const std::size_t at = lower_preview.find(unicode_lowercase(needle));
  if (at == std::string::npos) return std::nullopt;
  return count_chars(std::string_view(lower_preview).substr(0, at)) + 1;
}

// The needle comes first, the reverse of a member find; swapping the two string views would still
// compile. An empty needle is contained in everything.
bool text_contains(std::string_view needle, std::string_view haystack) {
  return haystack.find(needle) != std::string_view::npos;
}

Result<SearchOutcome> search_loaded_index(const ProjectIndexCacheEntry& index,
                                          const SearchProjectIndexRequest& request) {
  const std::string_view query = trim_unicode_white_space(request.query);
  // Length is counted after trimming, so surrounding white space does not use up the allowance.
  // Only symbol queries may be empty.
  if ((query.empty() && request.kind != ProjectIndexQueryKind::kSymbol) ||
      scalar_count(query) > kIndexQueryMaxChars) {
    return invalid_query();
  }
  std::optional<std::string> prefix;
  // A blank prefix means no filter. Otherwise the untrimmed text is validated, and separators are
  // then made "/" with trailing ones removed, to fit the stored paths.
  if (request.path_prefix && !trim_unicode_white_space(*request.path_prefix).empty()) {
    ZARIM_ASSIGN_OR_RETURN(RelativePath path, validate_relative_path(*request.path_prefix, false));
    std::string text = relative_path_text(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    while (!text.empty() && text.back() == '/') text.pop_back();
    prefix = std::move(text);
  }
  std::uint64_t limit = request.max_results.value_or(kIndexDefaultResults);
  // A request for 0 results is raised to 1, and one above the maximum is lowered to it.
  limit = std::clamp<std::uint64_t>(limit, 1, kIndexMaxResults);
  return IndexSearch(index, request, query, limit).run(prefix);
}

Result<SearchOutcome> search_project_index_blocking(
    const WorkspaceSession& session, const SearchProjectIndexRequest& request,
    ProjectIndexCache& cache, const std::optional<std::filesystem::path>& directory) {
  // A session without an activity flag is treated as closed.
  if (!session.active || !session.active->load()) {
    return new_api_error("workspace_not_open",
                         "The workspace is no longer active in this application session.");
  }
  // The query and prefix are checked before the index is looked for.
  const std::string_view query = trim_unicode_white_space(request.query);
  if ((query.empty() && request.kind != ProjectIndexQueryKind::kSymbol) ||
      scalar_count(query) > kIndexQueryMaxChars) {
    return invalid_query();
  }
  if (request.path_prefix && !trim_unicode_white_space(*request.path_prefix).empty()) {
    // Validated only for its error; search_loaded_index derives the prefix it uses again.
    ZARIM_ASSIGN_OR_RETURN(RelativePath ignored,
                           validate_relative_path(*request.path_prefix, false));
    (void)ignored;
  }
  // This shared handle keeps the entry alive through the search, even if a refresh replaces the
  // cached copy meanwhile.
  SharedProjectIndex index =
      load_project_index(cache, directory, workspace_root_digest(session.info.root));
  if (!index) {
    return new_api_error("project_index_unavailable",
                         "The local project index is not ready yet. Refresh the project and retry.");
  }
  return search_loaded_index(*index, request);
}

}  // namespace zarim
