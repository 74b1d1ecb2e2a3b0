// RD API dispatch: one parsed request to its RD operation and its response.
#include <algorithm>
#include <iterator>
#include <string>

#include "server/ServerRequestReader.h"
#include "server/VELM_Local_Server_Handler.h"

namespace {

// NotAllowed becomes 405, NotFound 404 and Preflight the OPTIONS answer; each remaining route
// names the RD operation whose result is sent with 200.
enum class Route { NotAllowed, NotFound, Preflight, Discovery, DeviceInfo, Capture, Registration };

// Where a request goes. Methods outside the RD API get 405; a preflight is accepted when its
// requested method names an RD call; other requests are routed by path (query string ignored),
// then checked for their method.
Route RouteOf(const VELM_Http_Request& request, VELM_RD_Operations& operations) {
    // Matching is exact and case-sensitive, so "capture" or GET is NotAllowed before the path is
    // looked at.
    static const char* const kRdMethods[] = {"REGISTER_DEV", "RDSERVICE", "DEVICEINFO", "CAPTURE", "OPTIONS"};
    const std::string& method = request.method;
    if (std::none_of(std::begin(kRdMethods), std::end(kRdMethods), [&](const char* m) { return method == m; })) {
        return Route::NotAllowed;
    }

    if (method == "OPTIONS") {
        for (const auto& [name, value] : request.headers) {
            // The header name is upper-cased and searched as a substring, and so is its value;
            // "capture, foo" therefore counts as a preflight. An OPTIONS request that lacks the
            // header, or whose value names no RD call, gets 405.
            if (operations.ToUpper(name).find("ACCESS-CONTROL-REQUEST-METHOD") == std::string::npos) continue;
            const std::string v = operations.ToUpper(value);
            for (const char* m : {"RDSERVICE", "DEVICEINFO", "CAPTURE", "REGISTER_DEV"}) {
                if (v.find(m) != std::string::npos) return Route::Preflight;
            }
        }
        return Route::NotAllowed;
    }

    // With no '?', find returns npos and substr keeps the whole path; "/rd/info?x=1" becomes
    // "/rd/info".
    const std::string path = request.path.substr(0, request.path.find('?'));
    // A known path with the wrong method is 405, not 404; for example, DEVICEINFO on /rd/capture.
    if (path == "/rd/regdev") return method == "REGISTER_DEV" ? Route::Registration : Route::NotAllowed;
    if (path == "/rd" || path == "/" || path == "*") return method == "RDSERVICE" ? Route::Discovery : Route::NotAllowed;
    if (path == "/rd/info") return method == "DEVICEINFO" ? Route::DeviceInfo : Route::NotAllowed;
    if (path == "/rd/capture") return method == "CAPTURE" ? Route::Capture : Route::NotAllowed;
    return Route::NotFound;
}

}  // namespace

using velm::server::OriginOf;

std::string VELM_Local_Server_Handler::process_parsed_request(const VELM_Http_Request& request) {
    const std::string origin = OriginOf(request);
    switch (RouteOf(request, *operations_)) {
        case Route::NotAllowed:
            return resp_405(origin);
        case Route::NotFound:
            return resp_404(origin);
        case Route::Preflight:
            return resp_options(origin);
        case Route::Discovery:
            return resp_200_ok(operations_->RDInfo(), origin);
        case Route::DeviceInfo:
            return resp_200_ok(operations_->DeviceInfo(), origin);
        case Route::Capture:
            // lastCheckTime_ is loaded atomically once for each capture, because this runs on a
            // worker thread.
            return resp_200_ok(operations_->Capture(request.body, static_cast<time_t>(lastCheckTime_.load())), origin);
        case Route::Registration:
            return resp_200_ok(operations_->RegisterDevice(), origin);
    }
    // Reached only for a value outside the enum, because every route has its own case above.
    return resp_404(origin);
}

// Returns true with response filled when the event thread can answer at once, and false when the
// request must go to a worker. Every route except the three scanner calls is answered here through
// process_parsed_request.
bool VELM_Local_Server_Handler::answer_without_worker(const VELM_Http_Request& request, std::string& response) {
    VELM_RD_ScannerCall call;
    switch (RouteOf(request, *operations_)) {
        case Route::DeviceInfo:
            call = VELM_RD_ScannerCall::DeviceInfo;
            break;
        case Route::Capture:
            call = VELM_RD_ScannerCall::Capture;
            break;
        case Route::Registration:
            call = VELM_RD_ScannerCall::RegisterDevice;
            break;
        default:
            response = process_parsed_request(request);
            return true;
    }
    const std::string busy = operations_->BusyAnswer(call);
    // An empty busy answer leaves response untouched, and the caller hands the request to a
    // worker; a non-empty one is sent at once as a 200 body.
    if (busy.empty()) return false;
    response = resp_200_ok(busy, OriginOf(request));
    return true;
}
