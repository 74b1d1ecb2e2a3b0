// RD API dispatch: one parsed request to its RD operation and its response.
#include <algorithm>
#include <iterator>
#include <string>

#include "server/VELM_Local_Server_Handler.h"

std::string VELM_Local_Server_Handler::process_parsed_request(const VELM_Http_Request& request) {
    static const char* const kRdMethods[] = {"REGISTER_DEV", "RDSERVICE", "DEVICEINFO", "CAPTURE", "OPTIONS"};
    const std::string& method = request.method;
    if (std::none_of(std::begin(kRdMethods), std::end(kRdMethods), [&](const char* m) { return method == m; })) {
        return resp_405();
    }

    if (method == "OPTIONS") {
        bool accepted = false;
        for (const auto& [name, value] : request.headers) {
            if (operations_->ToUpper(name).find("ACCESS-CONTROL-REQUEST-METHOD") == std::string::npos) continue;
            const std::string v = operations_->ToUpper(value);
            for (const char* m : {"RDSERVICE", "DEVICEINFO", "CAPTURE", "REGISTER_DEV"}) {
                if (v.find(m) != std::string::npos) accepted = true;
            }
        }
        return accepted ? resp_options() : resp_405();
    }

    const std::string path = request.path.substr(0, request.path.find('?'));
    if (path == "/rd/regdev") {
        return method == "REGISTER_DEV" ? resp_200_ok(operations_->RegisterDevice()) : resp_405();
    }
    if (path == "/rd" || path == "/" || path == "*") {
        return method == "RDSERVICE" ? resp_200_ok(operations_->RDInfo()) : resp_405();
    }
    if (path == "/rd/info") {
        return method == "DEVICEINFO" ? resp_200_ok(operations_->DeviceInfo()) : resp_405();
    }
    if (path == "/rd/capture") {
        if (method != "CAPTURE") return resp_405();
        return resp_200_ok(operations_->Capture(request.body, static_cast<time_t>(lastCheckTime_.load())));
    }
    return resp_404();
}
