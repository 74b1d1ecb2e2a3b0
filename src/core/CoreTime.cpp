// Host clock from the management server's clock, and the scanner's clock from the host's.
#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include "core/CoreClockText.h"
#include "core/VELM_Core_Helper.h"
#include "device/Device_Comm_Mgmt.h"
#include "security/SecuredRequest.h"
#include "service/BusyFlag.h"
#include "service/Commons.h"
#include "service/Logger.h"
#include "service/RunProgram.h"
#include "service/VELM_Utils.h"
#include "velm_build_date.h"

namespace {

// "date -s" is quick; a program that hangs must not hold the caller.
constexpr int kClockCommandTimeoutMs = 10000;

}  // namespace

time_t VELM_Core_Helper::BuildDate() const {
    return clocks_.buildDate != 0 ? clocks_.buildDate : static_cast<time_t>(velm::build::kBuildEpoch);
}

bool VELM_Core_Helper::SetSystemTime(std::string dateText) {
    const std::string prefix = "MSG:Error while setting system time: ";
    try {
        time_t serverTime = 0;
        if (!velm::core::ParseServerDate(dateText, serverTime)) {
            // Setting the clock from a half-parsed date would move it to a wrong time.
            Commons::ShowNotification(prefix + "unrecognised date text.");
            return false;
        }
        // A server (or whoever stands between) must not move the machine's clock to a date
        // this build cannot be running at.
        const time_t build = BuildDate();
        const velm::core::ServerTimeBound bound = velm::core::JudgeServerTime(serverTime, build);
        if (bound != velm::core::ServerTimeBound::Within) {
            const std::string why =
                "the server's time " + velm::core::UtcDay(serverTime) +
                (bound == velm::core::ServerTimeBound::BeforeBuild
                     ? " is before this build's date "
                     : " is more than " + std::to_string(velm::core::kMaxYearsAfterBuild) +
                           " years after this build's date ") +
                velm::core::UtcDay(build) + "; the clock is left alone.";
            Logger::log(ERROR, "Setting system time refused: " + why);
            Commons::ShowNotification(prefix + why);
            return false;
        }
        const std::string when = velm::core::FormatClockCommandTime(serverTime);
        const int status = velm::RunProgram({"date", "-s", when}, kClockCommandTimeoutMs);
        if (status != 0) {
            Commons::ShowNotification(prefix + "clock command failed (status " + std::to_string(status) + ").");
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        Commons::ShowNotification(prefix + e.what());
    } catch (...) {
        Commons::ShowNotification(prefix + "Fatal error.");
    }
    return false;
}

bool VELM_Core_Helper::SetDeviceTime() {
    const std::string prefix = "MSG:Error while setting device time: ";
    deviceTimeUpdateRunning.store(true);
    velm::BusyFlagGuard running(deviceTimeUpdateRunning, true);
    try {
        const std::string stamp = velm::core::BuildDeviceTimeStamp(Now());

        // The time record, the device code and the request belong together: no other
        // exchange may come between them.
        using velm::security::SecuredLink;
        velm::Expected<SecuredLink> link = SecuredLink::Open(device, secure, utils);
        const velm::Status read = link ? link->ReadInputs() : velm::Status(link.error());
        if (!read) {
            // Without a link there is no time record either.
            const bool code = velm::security::FailureOf(read.error()) == velm::security::RequestFailure::device_code;
            Commons::ShowNotification(prefix + (code ? "Can't get device code." : "Can't get device time."));
            return false;
        }
        const velm::Expected<std::string> payload = link->Seal(SecuredLink::Kind::Time, stamp);
        if (!payload) {
            Commons::ShowNotification(prefix + "Can't build the time request (" +
                                      std::to_string(velm::security::BuilderCode(payload.error())) + ").");
            return false;
        }
        // The request is made: a capture need no longer wait for it.
        deviceTimeUpdateRunning.store(false);
        return static_cast<bool>(link->Send(SecuredLink::Kind::Time, *payload));
    } catch (const std::exception& e) {
        Commons::ShowNotification(prefix + e.what());
    } catch (...) {
        Commons::ShowNotification(prefix + "Fatal error.");
    }
    return false;
}
