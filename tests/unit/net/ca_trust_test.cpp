// Which certificates vouch for the management server: a bundle that is there is the only trust;
// a provisioned bundle that is missing means no connection rather than the system store.
#include "net/CaTrust.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(CaTrust, BundleSystemStoreOrNothing) {
    struct Row {
        const char* what;
        std::string bundle;
        bool required, isFile;
        bool connect;
        std::string caFile, caPath;
    };
    const std::string b = "/opt/VELM_L1_RD_Service/management-ca.pem";
    const std::vector<Row> rows = {
        {"provisioned bundle present: only it", b, true, true, true, b, ""},
        {"provisioned bundle missing: no connection", b, true, false, false, "", ""},
        {"optional bundle present: only it", b, false, true, true, b, ""},
        {"optional bundle missing: the system store", b, false, false, true, "", velm::net::kSystemCaPath},
        {"no bundle: the system store", "", false, false, true, "", velm::net::kSystemCaPath},
        {"no bundle, even if marked required: the system store", "", true, false, true, "", velm::net::kSystemCaPath},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const velm::net::CaTrust t = velm::net::ChooseCaTrust(r.bundle, r.required, r.isFile);
        EXPECT_EQ(t.connect, r.connect);
        EXPECT_EQ(t.caFile, r.caFile);
        EXPECT_EQ(t.caPath, r.caPath);
    }
}

}  // namespace
