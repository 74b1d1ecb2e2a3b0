#pragma once
// A procedure as a list of named steps. Each step does its work and says whether it worked; the
// first failure ends the procedure. The failure is logged as "<procedure>: <step>: <reason>",
// the step's own reaction runs (a notification, state to clear), and the caller gets the
// failure named by its step ("erase: the scanner refused the command").
#include <functional>
#include <string>
#include <vector>

#include "service/Logger.h"
#include "service/Result.h"

namespace velm {

struct Step {
    const char* name;
    std::function<Status()> run;
    std::function<void(const Error&)> onFailure;  // may be empty
    int logLevel = ERROR;                          // of the failure's log line
};

// Runs the steps in order until one fails. An exception escaping a step is logged with the
// step's name and passed on.
Status RunSteps(const std::string& procedure, const std::vector<Step>& steps);

}  // namespace velm
