# Sourced by the benchmark scripts: command_profile WORK PRIVATE prints the
# command profile the application writes over a canonical working directory
# and private directory (plain paths: no quote or backslash to escape).
command_profile() {
  printf '%s' "(version 1)
(deny default)
(allow file-read*)
(allow process*)
(allow network*)
(allow sysctl-read)
(allow mach-lookup)
(allow file-write* (literal \"/dev/null\") (subpath \"$1\") (subpath \"$2\"))"
}
