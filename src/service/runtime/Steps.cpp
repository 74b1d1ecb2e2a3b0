// Named steps of a procedure.
#include "service/Steps.h"

#include <exception>

namespace velm {

Status RunSteps(const std::string& procedure, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
        Status done;
        try {
            // An exception stops the loop, so later steps do not run, and it is rethrown unchanged
            // after the log line.
            done = step.run();
        } catch (const std::exception& e) {
            Logger::log(ERROR, procedure + ": " + step.name + ": " + e.what());
            throw;
        }
        if (done) continue;
        const Error failure = done.error().WithContext(step.name);
        Logger::log(step.logLevel, procedure + ": " + failure.message());
        // onFailure receives the step's own error, without the step name that the caller's copy
        // carries.
        if (step.onFailure) step.onFailure(done.error());
        return failure;
    }
    return {};
}

}  // namespace velm
