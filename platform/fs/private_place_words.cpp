/*
 * Turns the outcome of a private place check into text. private_place_fault_name gives a short
 * fixed word, while describe_private_place_refusal builds one line from the path, what was found
 * there and advice that depends on who owns it and who is asking. Faults that carry an errno
 * return early with their own sentence. The others fill in a description first and then share the
 * advice at the end.
 */
#include "platform/fs/private_place_words.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zarim {

namespace {

// Symbolic links and folders have no branch of their own and would come out as "not a folder"; the
// caller uses this only for kNotFolder.
std::string kind_of(mode_t mode) {
  if (S_ISREG(mode)) return "a file";
  if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a folder";
}

// What fills a full /tmp is the user's to find; the start can only say so.
std::string error_text(int error) {
  // Copied into a string at once, because strerror may reuse its buffer on a later call.
  std::string text = std::strerror(error);
  if (error == ENOSPC) text += ": /tmp is full; free some space (or files) in it";
  return text;
}

}  // namespace

std::string_view private_place_fault_name(PrivatePlaceFault fault) {
  switch (fault) {
    case PrivatePlaceFault::kNone: return "";
    case PrivatePlaceFault::kNotMade: return "not_made";
    case PrivatePlaceFault::kUnopenable: return "unopenable";
    case PrivatePlaceFault::kLink: return "link";
    case PrivatePlaceFault::kNotFolder: return "not_folder";
    case PrivatePlaceFault::kOtherOwner: return "other_owner";
    case PrivatePlaceFault::kWrongMode: return "wrong_mode";
    case PrivatePlaceFault::kFolderNotMade: return "folder_not_made";
  }
  // Reached only by a value outside the cases above. With no default label, a compiler can warn
  // when a new fault is given no name.
  return "";
}

std::string describe_private_place_refusal(const std::string& path, const PrivatePlaceFinding& f) {
  return describe_private_place_refusal(path, f, ::geteuid());
}

std::string describe_private_place_refusal(const std::string& path, const PrivatePlaceFinding& f, uid_t user) {
  std::string what;
  switch (f.fault) {
    case PrivatePlaceFault::kNone: return {};
    case PrivatePlaceFault::kNotMade:
      return path + " could not be made (" + error_text(f.error) + "); start the program again once it can be";
    case PrivatePlaceFault::kUnopenable:
      return path + " could not be opened (" + error_text(f.error) + ")";
    case PrivatePlaceFault::kFolderNotMade:
      return "no folder could be made in " + path + " (" + error_text(f.error) +
             "); start the program again once one can be";
    case PrivatePlaceFault::kLink:
      // An empty target stands for one that could not be read, so the sentence still names
      // something.
      what = "is a symbolic link to " + (f.link_target.empty() ? std::string("an unreadable target") : f.link_target) +
             " (the link's owner: " + account_of(f.owner) + "), not a folder";
      break;
    case PrivatePlaceFault::kNotFolder:
      what = "is " + kind_of(f.mode) + " of " + account_of(f.owner) + " (mode " + permission_bits(f.mode) + "), not a folder";
      break;
    case PrivatePlaceFault::kOtherOwner:
      what = "is a folder of " + account_of(f.owner) + " (mode " + permission_bits(f.mode) + "), not of this user, " +
             account_of(user);
      break;
    case PrivatePlaceFault::kWrongMode:
      what = "is this user's folder but of mode " + permission_bits(f.mode) +
             ", not 0700: others may have read it or put something in it";
      break;
  }
  // In /tmp (sticky) only the owner of a name and root may remove it.
  const std::string remove = (S_ISDIR(f.mode) ? "rm -r " : "rm ") + path;
  // The advice turns on three cases: the user's own folder with a wrong mode, anything else the
  // user owns, and something of another user's. Root skips the first, since its rm is not stopped
  // by other users' files, and gets plain commands without sudo in the third.
  std::string todo;
  if (f.owner == user && f.fault == PrivatePlaceFault::kWrongMode && user != 0) {
    // What another user put in a folder others could write stays theirs: a
    // plain rm -r stops at it with "Permission denied".
    todo = "remove it (" + remove + "; should that say \"Permission denied\", another user put something of theirs in "
           "it, which only they or root may remove: sudo " + remove + ") and start the program again; it is made anew";
  } else if (f.owner == user) {
    todo = "remove it (" + remove + ") and start the program again; it is made anew";
  } else if (user == 0) {
    todo = "another user may have made it to catch what this program keeps there: look at it (ls -la " + path +
           "), then remove it (" + remove + ") and start the program again; it is made anew";
  } else {
    todo = "another user may have made it to catch what this program keeps there: ask them or root to remove it "
           "(in /tmp only its owner and root may), e.g. sudo " + remove + ", then start the program again";
  }
  // Only the faults that left the switch by break arrive here, so both parts are filled.
  return path + " " + what + "; " + todo;
}

}  // namespace zarim
