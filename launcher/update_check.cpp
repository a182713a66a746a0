// The update check: one HEAD request for the latest release, whose redirect names the release's
// tag; a newer tag is posted to the window. Every failure ends the check silently.
#include "launcher/launcher.h"

#include "platform/platform_event.h"
#include "platform/platform_process.h"

#include <curl/curl.h>

#include <thread>

// Asks the endpoint's latest-release address for its redirect, cuts the tag out of the Location
// header and posts it to the window when it ranks above LAUNCHER_VERSION. update_check_thread runs
// these steps in order: fetch_location, update_latest_tag, version_is_newer. Each one reports
// trouble as an empty string or false, so the thread simply stops there. release_page_open works
// from latest_release_tag and update_endpoint, and does nothing while either the tag or the
// endpoint's address is empty.
std::string latest_release_tag;
UpdateEndpoint update_endpoint = update_endpoint_builtin();

std::string update_latest_tag(const std::string &location) {
    static const char marker[] = "/releases/tag/";
    if (location.size() < 14) {
        return std::string();
    }
    size_t at = location.find(marker);
    if (at == std::string::npos) {
        return std::string();
    }
    // sizeof counts the marker's closing zero, hence the minus one: the tag starts 14 characters
    // past the match.
    size_t start = at + sizeof marker - 1;
    // A location ending in "/releases/tag/v1.2.0?x=1" gives "v1.2.0"; with no end character the
    // rest of the text is the tag.
    size_t end = location.find_first_of("?#/ \r\n\t", start);
    std::string tag = location.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An overlong tag is refused, not cut, because a shortened one would name another release. The
    // tag later becomes part of a URL path, so ".." is refused too.
    if (tag.empty() || tag.size() > 64 || tag.find("..") != std::string::npos) {
        return std::string();
    }
    // These characters need no escaping in a URL, so release_page_url can join the tag as it
    // stands.
    for (char c : tag) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_';
        if (!ok) {
            return std::string();
        }
    }
    return tag;
}

// Text from the first dash on only sets the prerelease flag: "v1.10.2-rc1" gives 1, 10, 2 and
// true. After a false result the numbers may hold the parts read so far, so check the result
// first.
bool version_parse(const std::string &text, std::vector<uint32_t> *numbers, bool *prerelease) {
    numbers->clear();
    *prerelease = false;
    if (text.empty()) {
        return false;
    }
    std::string rest = text;
    if (rest[0] == 'v' || rest[0] == 'V') {
        rest.erase(0, 1);
    }
    if (rest.empty()) {
        return false;
    }
    size_t dash = rest.find('-');
    if (dash != std::string::npos) {
        *prerelease = true;
        rest.resize(dash);
    }
    if (rest.empty()) {
        return false;
    }
    size_t i = 0;
    while (true) {
        // Every part needs at least one digit, which refuses "1..2" and a trailing dot as in "1.".
        if (i >= rest.size() || rest[i] < '0' || rest[i] > '9') {
            return false;
        }
        uint64_t value = 0;
        while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
            value = value * 10 + static_cast<uint64_t>(rest[i] - '0');
            // A number that does not fit would wrap into a smaller one and could rank an old
            // release above a newer one: such a text is no version.
            if (value > 0xFFFFFFFFull) {
                return false;
            }
            ++i;
        }
        numbers->push_back(static_cast<uint32_t>(value));
        if (i == rest.size()) {
            return true;
        }
        if (rest[i] != '.') {
            return false;
        }
        ++i;
    }
}

// Parts compare as numbers, so 1.10 ranks above 1.9. If either text is no version the answer is
// false and no update is offered.
bool version_is_newer(const std::string &release, const std::string &current) {
    std::vector<uint32_t> a, b;
    bool a_pre = false, b_pre = false;
    if (!version_parse(release, &a, &a_pre) || !version_parse(current, &b, &b_pre)) {
        return false;
    }
    size_t n = a.size() > b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        // The shorter version is padded with zeros, so 1.2 equals 1.2.0.
        uint32_t x = i < a.size() ? a[i] : 0;
        uint32_t y = i < b.size() ? b[i] : 0;
        if (x != y) {
            return x > y;
        }
    }
    // With equal numbers only a final release beats a prerelease: 1.2.0 is newer than 1.2.0-rc1,
    // but rc2 is not newer than rc1.
    return !a_pre && b_pre;
}

std::string release_page_url(const UpdateEndpoint &endpoint, const std::string &tag) {
    return endpoint.url + "/" + endpoint.owner + "/" + endpoint.repo + "/releases/tag/" + tag;
}

namespace {

// Returning the full size tells curl the data was taken; a smaller count would end the transfer
// with a write error.
size_t discard_body(char *, size_t size, size_t count, void *) {
    return size * count;
}

// The Location header of the answer to the latest-release request, or empty.
std::string fetch_location(const UpdateEndpoint &endpoint) {
    std::string location;
    CURL *curl = curl_easy_init();
    if (!curl) {
        return location;
    }
    std::string url = endpoint.url + "/" + endpoint.owner + "/" + endpoint.repo + "/releases/latest";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    // The redirect itself is the answer, so it must not be followed: the header read below looks
    // at the last response.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // curl must not use signals for its timeouts in a program with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "QuorlinLauncher");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 3000L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 12000L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
    if (!endpoint.ca_file.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, endpoint.ca_file.c_str());
    }
    if (curl_easy_perform(curl) == CURLE_OK) {
        curl_header *header = nullptr;
        // The header struct belongs to the curl handle, so its value is copied before the cleanup
        // below.
        if (curl_easy_header(curl, "Location", 0, CURLH_HEADER, -1, &header) == CURLHE_OK && header &&
            header->value) {
            std::string value = header->value;
            if (!value.empty() && value.size() <= 4096) {
                location = value;
            }
        }
    }
    curl_easy_cleanup(curl);
    return location;
}

}  // namespace

// Takes ownership of the endpoint and deletes it on both paths, so the caller must pass a heap
// object and not touch it afterwards.
void update_check_thread(UpdateEndpoint *endpoint) {
    if (!endpoint->url.empty()) {
        std::string tag = update_latest_tag(fetch_location(*endpoint));
        if (!tag.empty() && version_is_newer(tag, LAUNCHER_VERSION)) {
            launcher_post(LAUNCHER_WM_APP + 4, 0, &tag);
        }
    }
    delete endpoint;
}

// True means that xdg-open was started, not that a page was shown.
bool launcher_open_url(const std::string &url) {
    if (url.empty()) {
        return false;
    }
    PlatformProcess proc;
    std::string error;
    // An argument vector: the address can hold nothing a shell would read.
    if (!platform_process_spawn(&proc, {"xdg-open", url}, PlatformSpawnOptions{}, &error)) {
        return false;
    }
    // The child has to be waited for, and a detached thread does so without blocking the caller.
    // It holds its own copy of proc, since the local one ends with this function.
    std::thread([proc]() mutable {
        platform_process_wait(&proc, PLATFORM_WAIT_INFINITE, nullptr);
        platform_process_close(&proc);
    }).detach();
    return true;
}

void release_page_open() {
    if (latest_release_tag.empty() || update_endpoint.url.empty()) {
        return;
    }
    launcher_open_url(release_page_url(update_endpoint, latest_release_tag));
}
