/*
 * Sends HTTPS requests to the management server through libcurl and returns the answer as text or
 * saves it to a file. The helpers near the top handle proxy settings, SOAP parsing, escaping and
 * name checks without any network access. Each member method makes its own curl handle, passes it
 * through SetCommonOptions for URL, proxy, TLS trust and time limits, then points curl's callbacks
 * at a per-transfer state struct (ResponseText, RequestSource or FileSink). Every answer is capped
 * by its AnswerKind twice: curl refuses an announced length over the cap, and the callbacks count
 * the bytes that actually arrive. A download is written to a pending file next to its target,
 * tested as an archive where its name calls for it, and only then committed.
 */
#include "net/VELM_HTTP_Helper.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include "net/ArchiveReader.h"
#include "net/CaTrust.h"
#include "service/AtomicFile.h"
#include "service/Logger.h"
#include "service/Profile.h"
#include "service/RunProgram.h"
#include "service/VELM_Utils.h"
#include "velm_provision.h"

namespace velm::net {
namespace {

// Treats bytes below 0x20 and DEL as control characters; bytes of 0x80 and above are allowed
// because the loop reads them as unsigned char.
bool HasControlChar(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

}  // namespace

const char* AnswerKindText(AnswerKind kind) {
    switch (kind) {
        case AnswerKind::FirmwarePackage:
            return "firmware package";
        case AnswerKind::ReleaseArchive:
            return "release archive";
        case AnswerKind::Certificates:
            return "certificates answer";
        case AnswerKind::SoapAnswer:
            return "SOAP answer";
    }
    return "answer";
}

// Fails with Errc::overflow when fewer than `expected` bytes are free, or with the system error
// when statvfs fails. A zero `expected` always passes once statvfs succeeds.
velm::Status CheckFreeSpace(const std::string& directory, unsigned long long expected) {
    struct statvfs fs {};
    if (::statvfs(directory.c_str(), &fs) != 0) return velm::SystemError("statvfs " + directory);
    // Counts the blocks open to unprivileged writers (f_bavail), not f_bfree, in units of
    // f_frsize: 1000 blocks of 4096 bytes give 4096000 bytes.
    const unsigned long long available =
        static_cast<unsigned long long>(fs.f_bavail) * static_cast<unsigned long long>(fs.f_frsize);
    if (available < expected)
        return velm::Error(velm::Errc::overflow, std::to_string(expected) + " bytes needed, " +
                                                    std::to_string(available) + " free in " + directory);
    return {};
}

std::string ServerUrl(const std::string& path) { return velm::profile::Get().serverOrigin + path; }

// With no reader, or USE_PROXY other than exactly "TRUE", the result is left as
// default-constructed.
ProxySettings ResolveProxy(const std::function<std::string(const std::string&)>& reader) {
    ProxySettings p;
    if (!reader || reader("USE_PROXY") != "TRUE") return p;
    const std::string server = reader("PROXY_SERVER");
    const std::string port = reader("PROXY_PORT");
    // Both the server and the port must be present; "host" without a port turns the proxy off
    // entirely.
    if (server.empty() || port.empty()) return p;
    p.use = true;
    p.hostPort = server + ":" + port;
    const std::string user = reader("PROXY_USERNAME");
    const std::string pwd = reader("PROXY_PWD");
    // Credentials are used only as a pair; a user name with no password is dropped.
    if (!user.empty() && !pwd.empty()) {
        p.hasCredentials = true;
        p.user = user;
        p.password = pwd;
    }
    return p;
}

// Accepts a single path component of 1 to 255 bytes.
bool IsSafeFileName(const std::string& name) {
    if (name.empty() || name.size() > 255) return false;
    // A leading '-' is refused, so "-x" is rejected while "x-" is accepted.
    if (name[0] == '-') return false;
    if (name.find('/') != std::string::npos) return false;
    // Any "..", even inside a name such as "a..b", rejects it, so ".." itself is covered here too.
    if (name.find("..") != std::string::npos) return false;
    if (name == ".") return false;
    return !HasControlChar(name);
}

// Matches "Date:" in any case, e.g. "date: Mon" gives "Mon". The value keeps the rest of the line
// exactly as passed, including any line ending.
bool ExtractDateHeader(const std::string& line, std::string& value) {
    if (line.size() < 5 || strncasecmp(line.c_str(), "Date:", 5) != 0) return false;
    size_t i = 5;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    value = line.substr(i);
    return true;
}

// Walks soap:Envelope, soap:Body, <operation>Response and <operation>Result in turn and records in
// step where the walk stopped. For operation "X" it looks for "XResponse" and then "XResult".
SoapAnswer ParseSoapAnswer(const std::string& answer, const std::string& operation) {
    SoapAnswer out;
    // Empty text, a "FAIL: " string from SendRequestToServer and unparseable XML all return the
    // default-constructed answer, which can be told apart from the NoEnvelope to NoResult steps.
    if (answer.empty() || answer.rfind("FAIL: ", 0) == 0) return out;
    // PRESERVE_WHITESPACE keeps the result text exactly as sent, leading and trailing spaces
    // included.
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    if (doc.Parse(answer.data(), answer.size()) != tinyxml2::XML_SUCCESS) return out;
    // tinyxml2 matches element names literally, so an envelope that uses a prefix other than
    // "soap" stops at NoEnvelope.
    const tinyxml2::XMLElement* env = doc.FirstChildElement("soap:Envelope");
    if (!env) {
        out.step = SoapStep::NoEnvelope;
        return out;
    }
    const tinyxml2::XMLElement* body = env->FirstChildElement("soap:Body");
    if (!body) {
        out.step = SoapStep::NoBody;
        return out;
    }
    const tinyxml2::XMLElement* response = body->FirstChildElement((operation + "Response").c_str());
    if (!response) {
        out.step = SoapStep::NoResponse;
        return out;
    }
    const tinyxml2::XMLElement* result = response->FirstChildElement((operation + "Result").c_str());
    if (!result) {
        out.step = SoapStep::NoResult;
        return out;
    }
    const char* text = result->GetText();
    // An empty Result element still counts as Ok, with empty text.
    out.text = text ? text : "";
    out.step = SoapStep::Ok;
    return out;
}

// Escapes all five XML special characters, so the output works both as element text and inside
// either kind of quoted attribute: "a<b" becomes "a&lt;b".
std::string XmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

// Forwards to velm::RunProgram with PATH search off, a minimal environment and silent output; the
// return value is passed through unchanged.
int RunProgram(const std::vector<std::string>& argv, int timeoutMs) {
    velm::RunOptions options;
    options.searchPath = false;
    options.minimalEnvironment = true;
    options.silent = true;
    return velm::RunProgram(argv, timeoutMs, options);
}

}  // namespace velm::net

// ---------------------------------------------------------------------------------------------

namespace {

using velm::net::ProxySettings;

// Shared by NewHandle and the constructor, so curl_global_init runs once per process no matter
// which runs first.
std::once_flag gCurlInit;

struct CurlHandleDeleter {
    void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlHandleDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Response text of one exchange.
struct ResponseText {
    std::string text;
    // Cap on the bytes received; write_data compares received against it after counting each
    // piece.
    unsigned long long limit = 0;
    unsigned long long received = 0;
    bool overCap = false;  // the transfer was stopped at the limit
};

// Request body of one SOAP post.
struct RequestSource {
    // Advanced by read_data as the body is sent; left reaches 0 at the end of the body.
    const char* next = nullptr;
    size_t left = 0;
};

// Output file of one download, with its byte count against the cap and the free-space check
// made once the answer's length is known (at its first bytes).
struct FileSink {
    int fd = -1;
    bool failed = false;
    // The handle of the transfer being written, needed to ask for the announced Content-Length
    // when the first piece arrives.
    CURL* handle = nullptr;
    std::string directory;
    unsigned long long cap = 0;
    // Expected sizes below this value skip the free-space check.
    unsigned long long freeSpaceCheckFrom = 0;
    unsigned long long written = 0;
    bool overCap = false;
    bool spaceChecked = false;
    std::string noSpace;  // why the download was stopped for want of space
};

// curl calls this once per header line. If several Date lines arrive, the last one wins. The full
// count is always returned, because any other count would abort the transfer.
size_t header_callback(char* buffer, size_t size, size_t nitems, void* userdata) {
    const size_t n = size * nitems;
    std::string value;
    if (velm::net::ExtractDateHeader(std::string(buffer, n), value)) *static_cast<std::string*>(userdata) = value;
    return n;
}

// Appends a delivered piece up to its first NUL byte (answers are XML or plain text).
size_t write_data(char* ptr, size_t size, size_t nmemb, void* userdata) {
    const size_t n = size * nmemb;
    auto* out = static_cast<ResponseText*>(userdata);
    // Stops at the first NUL within this piece only; later pieces are still appended.
    const size_t len = strnlen(ptr, n);
    // Counted as received, NUL bytes included.
    out->received += n;
    // Example: limit 100, 90 already received, a 20-byte piece makes 110, so overCap is set.
    // Returning 0 makes curl end the transfer with a write error.
    if (out->received > out->limit) {
        out->overCap = true;
        return 0;  // aborts the transfer
    }
    out->text.append(ptr, len);
    return n;
}

size_t discard_data(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

// Copies at most the room curl offers: a 10-byte body read through a 4-byte buffer goes out as 4,
// 4 and 2 bytes, and then 0 marks the end.
size_t read_data(char* buffer, size_t size, size_t nitems, void* userdata) {
    auto* src = static_cast<RequestSource*>(userdata);
    const size_t room = size * nitems;
    const size_t n = src->left < room ? src->left : room;
    if (n == 0) return 0;
    std::memcpy(buffer, src->next, n);
    src->next += n;
    src->left -= n;
    return n;
}

size_t write_to_file(char* ptr, size_t size, size_t nmemb, void* userdata) {
    auto* sink = static_cast<FileSink*>(userdata);
    const size_t n = size * nmemb;
    // Runs on the first piece only, when the Content-Length header is already known.
    if (!sink->spaceChecked) {
        sink->spaceChecked = true;
        curl_off_t length = -1;
        if (curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) length = -1;
        // With no announced length (-1), the cap stands in as the expected size. Example: a cap of
        // 8 MB and a threshold of 1 MB with no Content-Length still checks for 8 MB free.
        const unsigned long long expected = length >= 0 ? static_cast<unsigned long long>(length) : sink->cap;
        if (expected >= sink->freeSpaceCheckFrom) {
            if (const velm::Status space = velm::net::CheckFreeSpace(sink->directory, expected); !space) {
                sink->noSpace = space.error().message();
                // Returning 0 aborts the transfer; noSpace tells the caller why.
                return 0;
            }
        }
    }
    // Example: cap 100, 95 bytes written, a 10-byte piece makes 105, so the download stops without
    // writing that piece.
    if (sink->written + n > sink->cap) {
        sink->overCap = true;
        return 0;
    }
    // Counted before writing; on a write failure, failed is set and the transfer aborts anyway.
    sink->written += n;
    size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(sink->fd, ptr + done, n - done);
        // A write interrupted by a signal is retried. A zero-byte write counts as a failure, so
        // the loop cannot spin forever.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            sink->failed = true;
            return 0;
        }
        done += static_cast<size_t>(w);
    }
    return n;
}

void LogOverCap(velm::net::AnswerKind kind, unsigned long long cap, const std::string& url) {
    Logger::log(ERROR, std::string("Download over its cap: the ") + velm::net::AnswerKindText(kind) + " cap is " +
                           std::to_string(cap) + " bytes; " + url + " sent more. The download failed.");
}

void LogTransferError(CURLcode code, const char* detail) {
    Logger::log(ERROR, std::string("Management server communication error: ") + curl_easy_strerror(code));
    if (detail && *detail) Logger::log(DEBUG, std::string("Transfer detail: ") + detail);
}

// The options every transfer shares: URL, proxy, peer verification, protocol and time limits.
bool SetCommonOptions(CURL* c, const std::string& url, VELM_Utils* utils, long connectMs, long totalMs,
                      char* errbuf) {
    // An empty URL or one with a control character (for example a CR or LF) is refused before any
    // option is set.
    if (url.empty() || velm::net::HasControlChar(url)) return false;
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());

    // Proxy settings are read from the configuration file on every transfer, so a changed file
    // takes effect on the next request.
    const ProxySettings proxy = velm::net::ResolveProxy(
        [utils](const std::string& key) { return utils ? utils->ReadParameterFromConfigFile(key) : std::string(); });
    if (proxy.use) {
        Logger::log(DEBUG, "Using Proxy = " + proxy.hostPort);
        curl_easy_setopt(c, CURLOPT_PROXY, proxy.hostPort.c_str());
        curl_easy_setopt(c, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
        if (proxy.hasCredentials) {
            curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, proxy.user.c_str());
            curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
        }
        // The proxy's own CONNECT answer is not part of the server's answer.
        curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    } else {
        // A direct connection: no proxy from the process environment either.
        curl_easy_setopt(c, CURLOPT_PROXY, "");
    }

    curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Only HTTPS is allowed, with the peer certificate and host name checked and TLS 1.2 as the
    // lowest version.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    const velm::profile::Profile& profile = velm::profile::Get();
    struct stat st {};
    // The bundle counts as present only if it stats as a regular file; a directory or a missing
    // file is not a bundle.
    const bool bundleIsFile = !profile.serverCaBundle.empty() && ::stat(profile.serverCaBundle.c_str(), &st) == 0 &&
                              S_ISREG(st.st_mode);
    const velm::net::CaTrust trust =
        velm::net::ChooseCaTrust(profile.serverCaBundle, profile.serverCaBundleRequired, bundleIsFile);
    if (!trust.connect) {
        Logger::log(ERROR, "The management server's CA bundle " + profile.serverCaBundle +
                               " is missing: no connection is made to the server");
        return false;
    }
    // A null CAPATH clears any directory; CAINFO is set only for a bundle, otherwise the library's
    // default file is left as it is.
    curl_easy_setopt(c, CURLOPT_CAPATH, trust.caPath.empty() ? nullptr : trust.caPath.c_str());
    if (!trust.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, trust.caFile.c_str());
    // connectMs limits the connection phase; totalMs limits the whole transfer, so downloads pass
    // their own, separate total.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, totalMs);
    return true;
}

// May return an empty handle when curl_easy_init fails; every caller checks for that before use.
CurlHandle NewHandle() {
    std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    return CurlHandle(curl_easy_init());
}

}  // namespace

// Maps each AnswerKind to its configured byte cap.
unsigned long long VELM_HTTP_Helper::Limits::CapOf(velm::net::AnswerKind kind) const {
    switch (kind) {
        case velm::net::AnswerKind::FirmwarePackage:
            return firmwarePackageCap;
        case velm::net::AnswerKind::ReleaseArchive:
            return releaseArchiveCap;
        case velm::net::AnswerKind::Certificates:
            return certificatesCap;
        case velm::net::AnswerKind::SoapAnswer:
            return soapAnswerCap;
    }
    // A value outside the enumerators falls back to the SOAP answer cap.
    return soapAnswerCap;
}

VELM_HTTP_Helper::VELM_HTTP_Helper(VELM_Utils* utils, const Limits& limits) : utils_(utils), limits_(limits) {
    std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

VELM_HTTP_Helper::~VELM_HTTP_Helper() = default;

// Returns the server's Date header value, or "" on any failure. The body is discarded, and without
// FAILONERROR an HTTP error status still yields its Date.
std::string VELM_HTTP_Helper::GetTimeFromServer(const std::string& url) {
    try {
        CurlHandle c = NewHandle();
        if (!c) return "";
        char errbuf[CURL_ERROR_SIZE] = {0};
        if (!SetCommonOptions(c.get(), url, utils_, limits_.connectMs, limits_.totalMs, errbuf)) return "";
        std::string date;
        curl_easy_setopt(c.get(), CURLOPT_HEADERFUNCTION, header_callback);
        curl_easy_setopt(c.get(), CURLOPT_HEADERDATA, &date);
        curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, discard_data);
        const CURLcode code = curl_easy_perform(c.get());
        if (code != CURLE_OK) {
            LogTransferError(code, errbuf);
            return "";
        }
        // Also "" when the answer carried no Date header.
        return date;
    } catch (const std::exception& e) {
        Logger::log(ERROR, std::string("Error while fetching server time: ") + e.what());
    } catch (...) {
        Logger::log(ERROR, "Error while fetching server time: Fatal Error");
    }
    return "";
}

// Fetches a text answer under the SOAP answer cap. A failure and an empty answer both come back as
// "".
std::string VELM_HTTP_Helper::GetDataFromServer(const std::string& url) {
    try {
        CurlHandle c = NewHandle();
        if (!c) return "";
        char errbuf[CURL_ERROR_SIZE] = {0};
        if (!SetCommonOptions(c.get(), url, utils_, limits_.connectMs, limits_.totalMs, errbuf)) return "";
        ResponseText response;
        response.limit = limits_.CapOf(velm::net::AnswerKind::SoapAnswer);
        curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, write_data);
        curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &response);
        // curl refuses an announced length over the cap; write_data catches answers whose length
        // was not announced.
        curl_easy_setopt(c.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(response.limit));
        // An error page is not the file that was asked for.
        curl_easy_setopt(c.get(), CURLOPT_FAILONERROR, 1L);
        const CURLcode code = curl_easy_perform(c.get());
        if (code != CURLE_OK) {
            // An over-cap failure can come from either the announced length
            // (CURLE_FILESIZE_EXCEEDED) or the counted bytes (overCap).
            if (response.overCap || code == CURLE_FILESIZE_EXCEEDED)
                LogOverCap(velm::net::AnswerKind::SoapAnswer, response.limit, url);
            LogTransferError(code, errbuf);
            return "";
        }
        return response.text;
    } catch (const std::exception& e) {
        Logger::log(ERROR, std::string("Error while fetching data from server: ") + e.what());
    } catch (...) {
        Logger::log(ERROR, "Error while fetching data from server: Fatal Error");
    }
    return "";
}

// Posts body as a SOAP request and returns the answer text. A failed transfer gives "FAIL: " plus
// curl's message, which ParseSoapAnswer treats as no answer; any other failure gives "".
std::string VELM_HTTP_Helper::SendRequestToServer(const std::string& url, const std::string& soapAction,
                                                  const std::string& body, velm::net::AnswerKind kind) {
    try {
        // A line break in the action would start a header of its own.
        if (velm::net::HasControlChar(soapAction)) return "";
        CurlHandle c = NewHandle();
        if (!c) return "";
        char errbuf[CURL_ERROR_SIZE] = {0};
        if (!SetCommonOptions(c.get(), url, utils_, limits_.connectMs, limits_.totalMs, errbuf)) return "";

        Slist headers;
        // The empty "Expect:" removes the Expect header curl would otherwise add to a POST.
        // Content-Length matches the POSTFIELDSIZE set below.
        for (const std::string& h : {std::string("Content-Type:text/xml; Charset=UTF-8"),
                                     "SOAPActions: " + soapAction,
                                     "Content-Length: " + std::to_string(body.size()),
                                     std::string("Expect:")}) {
            // curl_slist_append returns the head of the list, or null on failure, in which case
            // the list built so far is still owned by headers.
            curl_slist* next = curl_slist_append(headers.get(), h.c_str());
            if (!next) return "";
            (void)headers.release();
            headers.reset(next);
        }
        RequestSource source{body.data(), body.size()};
        ResponseText response;
        response.limit = limits_.CapOf(kind);
        curl_easy_setopt(c.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(response.limit));
        curl_easy_setopt(c.get(), CURLOPT_POST, 1L);
        curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(c.get(), CURLOPT_READFUNCTION, read_data);
        curl_easy_setopt(c.get(), CURLOPT_READDATA, &source);
        curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, write_data);
        curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &response);
        // The size is known: the body goes out as-is under the Content-Length header above,
        // never chunked.
        curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        const CURLcode code = curl_easy_perform(c.get());
        // Frees the handle before the header list, source and response it refers to go out of
        // scope.
        c.reset();
        if (code != CURLE_OK) {
            if (response.overCap || code == CURLE_FILESIZE_EXCEEDED) LogOverCap(kind, response.limit, url);
            LogTransferError(code, errbuf);
            return std::string("FAIL: ") + curl_easy_strerror(code);
        }
        return response.text;
    } catch (...) {
        return "";
    }
}

// Reports the serial number to the device-data service; the answer is ignored and XmlEscape keeps
// the serial number from breaking the XML.
void VELM_HTTP_Helper::ReportSpoofAttempt(const std::string& serialNumber) {
    const std::string body =
        std::string("<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:tem=\"") +
        velm::provision::kNamespace_device_data + "\">" +
        "<soapenv:Header/><soapenv:Body><tem:deviceSuspectReport>" +
        "<tem:srno>" + velm::net::XmlEscape(serialNumber) + "</tem:srno>" +
        "<tem:additionalInfo>Linux</tem:additionalInfo>" +
        "</tem:deviceSuspectReport></soapenv:Body></soapenv:Envelope>";
    (void)SendRequestToServer(velm::net::ServerUrl(velm::net::kDeviceDataPath), "deviceSuspectReport", body);
}

namespace {

// What a downloaded archive may expand to while it is tested: the unpacked cap of its kind,
// with room for a tar's headers and padding.
std::uint64_t ExpandedCapOf(velm::net::AnswerKind kind) {
    // Firmware packages get their package cap unchanged.
    if (kind == velm::net::AnswerKind::FirmwarePackage) return velm::provision::kArchiveCapFirmwarePackageBytes;
    // Releases get 1024 extra bytes for each allowed entry: with 100 entries that adds 102400
    // bytes.
    return velm::provision::kArchiveCapReleaseTotalBytes + velm::provision::kArchiveCapReleaseEntries * 1024;
}

}  // namespace

// Returns true only after the transfer, the fsync, the integrity test (where the name calls for
// one) and the commit have all succeeded.
bool VELM_HTTP_Helper::DownloadFileFromServer(const std::string& url, const std::string& localPath,
                                              velm::net::AnswerKind kind) {
    try {
        CurlHandle c = NewHandle();
        if (!c) return false;
        // A path ending in "/" names a directory, not a file to write into.
        if (localPath.empty() || localPath.back() == '/') {
            Logger::log(ERROR, "Can't download to the local path: " + localPath);
            return false;
        }
        // The download goes to a temporary file beside localPath, which takes its place only
        // once the transfer and the integrity test have succeeded.
        auto out = velm::PendingFile::CreateBeside(localPath, 0644);
        if (!out) {
            Logger::log(ERROR, "Can't open the local file for the download: " + out.error().message());
            return false;
        }

        char errbuf[CURL_ERROR_SIZE] = {0};
        // Uses downloadTotalMs rather than totalMs, so large files get their own time limit.
        if (!SetCommonOptions(c.get(), url, utils_, limits_.connectMs, limits_.downloadTotalMs, errbuf)) return false;
        FileSink sink;
        sink.fd = out->fd();
        sink.handle = c.get();
        // Free space is checked on the directory of the final path, where the pending file is
        // created.
        sink.directory = velm::DirName(localPath);
        sink.cap = limits_.CapOf(kind);
        sink.freeSpaceCheckFrom = limits_.freeSpaceCheckFrom;
        curl_easy_setopt(c.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.cap));
        curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, write_to_file);
        curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(c.get(), CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
        // Stops after fewer than 1 byte per second over the stall time. The time is in whole
        // seconds and at least 1: 30000 ms gives 30 s, and 500 ms gives 1 s.
        curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_TIME, std::max(1L, limits_.downloadStallMs / 1000));
        const CURLcode code = curl_easy_perform(c.get());
        c.reset();
        if (code != CURLE_OK) {
            // Each cause gets its own log line before the general transfer error.
            if (sink.overCap || code == CURLE_FILESIZE_EXCEEDED) LogOverCap(kind, sink.cap, url);
            if (!sink.noSpace.empty())
                Logger::log(ERROR, std::string("Download of the ") + velm::net::AnswerKindText(kind) + " not started: " +
                                       sink.noSpace);
            LogTransferError(code, errbuf);
            return false;
        }
        // The data is flushed to disk before the test reads it and before the commit moves it into
        // place.
        if (sink.failed || ::fsync(out->fd()) != 0) {
            Logger::log(ERROR, "Can't write the downloaded file: " + localPath);
            return false;
        }

        // The test kind comes from the final name, since the pending file's own name may not carry
        // the markers.
        const velm::archive::TestKind testKind = velm::archive::TestKindFor(localPath);
        if (testKind != velm::archive::TestKind::None) {
            // The test runs on the file as downloaded.
            if (const velm::Status tested =
                    velm::archive::TestArchive(out->path(), testKind, ExpandedCapOf(kind));
                !tested) {
                Logger::log(ERROR, "File integrity check failed. Error Code: " +
                                       std::to_string(tested.error().code().value()) + "\r\n" +
                                       velm::archive::TestKindName(testKind) + " of " + localPath + ": " +
                                       tested.error().message());
                return false;
            }
            Logger::log(INFO, "RD Update patch file integrity check success.");
        }
        // The downloaded file appears under localPath only at this point.
        if (const velm::Status placed = out->Commit(); !placed) {
            Logger::log(ERROR, "Can't move the downloaded file into place: " + placed.error().message());
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        Logger::log(ERROR, std::string("Error while downloading a file: ") + e.what());
    } catch (...) {
        Logger::log(ERROR, "Error while downloading a file: Fatal Error");
    }
    return false;
}
