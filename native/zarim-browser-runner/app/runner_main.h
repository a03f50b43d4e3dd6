#pragma once

#include "native/zarim-browser-runner/serving/serving_stage.h"

namespace zarim::browser_runner {

// The program's entry: the probe, or serve mode through its gates, argument
// checks, link set-up and serving stage. Returns 0, or ends the process with
// an exit report and status 78.
int runner_main(int argc, char** argv, const PageFactory& make_page);

}  // namespace zarim::browser_runner
