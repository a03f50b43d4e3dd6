#pragma once
// What the page may know of this start that no command tells it: where this
// build's browser runner is (so that the page's fix names it, whatever the
// build), and what start-up found at the user's private place when it was
// refused (so that the page says why no browser session can start). A small
// read-only object, made once at start-up and handed to the shell, which
// gives it to the application's own page alone.

#include <filesystem>
#include <optional>
#include <string>

#include "desktop/src/lib/json.h"
#include "platform/fs/private_place.h"

namespace zarim {

// {"runnerPath": <path or null>, "privatePlace": null when held, else
// {"path", "problem" (private_place_fault_name), "owner" ("uid N (name)"),
// "ownedByUser", "userIsRoot", "mode" ("0755"), "kind" ("link", "file", "fifo", "socket",
// "device", "folder"), "linkTarget", "error" (the errno's name, e.g.
// "ENOSPC")}}, with only the members that apply to the problem.
Json page_start_facts(const std::optional<std::filesystem::path>& runner_path, const std::string& place_path,
                      const PrivatePlaceFinding& place);

}  // namespace zarim
