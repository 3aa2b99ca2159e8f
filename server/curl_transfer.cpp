/*
 * Carries out one HTTP request on a libcurl easy handle of its own and blocks until it ends.
 * Options, headers and body are set first; curl then calls back into readBody, seekBody and
 * writeBody during curl_easy_perform, and the result code is sorted into an answer, an answer
 * without a status, or an exception. An HTTP error status such as 404 is an ordinary return value.
 * The callbacks work on locals of curlTransfer, which must stay alive until the transfer is over.
 */
#include "server/curl_transfer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "model/errors.h"

namespace recorder {
namespace {

constexpr const char* unreadableAnswer = "Réponse serveur illisible.";

// curl_global_init must come before other curl use and is not thread-safe in every libcurl, so
// concurrent first transfers wait here for one call.
void initialiseOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The upload body, read straight from its file so it never sits in memory.
struct BodyFile {
    int fd = -1;
    ~BodyFile() {
        if (fd >= 0) ::close(fd);
    }
};

// Returning 0 tells curl that the body has ended, so a read interrupted by a signal is retried
// instead of being reported.
std::size_t readBody(char* buffer, std::size_t size, std::size_t count, void* userdata) {
    auto* file = static_cast<BodyFile*>(userdata);
    for (;;) {
        ssize_t n = ::read(file->fd, buffer, size * count);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return CURL_READFUNC_ABORT;
    }
}

// curl calls this to rewind the body when it has to send it again.
int seekBody(void* userdata, curl_off_t offset, int origin) {
    auto* file = static_cast<BodyFile*>(userdata);
    return ::lseek(file->fd, offset, origin) < 0 ? CURL_SEEKFUNC_FAIL : CURL_SEEKFUNC_OK;
}

struct Received {
    std::string body;
    std::size_t limit = 0;
    bool tooLarge = false;
};

std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* userdata) {
    auto* received = static_cast<Received*>(userdata);
    std::size_t length = size * count;
    // The check comes before the append, so the body never exceeds the limit: with a limit of 10
    // and 8 bytes held, 2 more are kept and 3 more stop the transfer.
    if (received->body.size() + length > received->limit) {
        received->tooLarge = true;
        return 0;  // makes curl stop with a write error
    }
    received->body.append(data, length);
    return length;
}

void check(CURLcode code) {
    if (code != CURLE_OK) throw PlatformError(curl_easy_strerror(code));
}

}  // namespace

HttpResponse curlTransfer(const HttpRequest& request, const TransferLimits& limits) {
    initialiseOnce();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) throw PlatformError(curl_easy_strerror(CURLE_FAILED_INIT));
    CURL* handle = easy.get();

    char errorText[CURL_ERROR_SIZE] = {};
    check(curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText));
    check(curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str()));
    check(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https"));
    // A redirect comes back to the caller as its 3xx status, so the request's headers are not sent
    // on to another address.
    check(curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L));
    check(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L));
    check(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L));
    // The loopback server is never reached through a proxy, which would see the token.
    check(curl_easy_setopt(handle, CURLOPT_NOPROXY, "127.0.0.1"));
    // Keeps curl from using signals for its timeouts, which would be unsafe in a program with
    // several threads.
    check(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L));
    // curl reads this and the other time options as whole seconds, so the limits' durations must
    // count in seconds.
    check(curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connectTimeout.count())));
    // Together with the next option, this ends a transfer that stays below one byte per second for
    // the whole stall time.
    check(curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L));
    check(curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stallTimeout.count())));
    check(curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(limits.totalTimeout.count())));
    check(curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L));
    check(curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, static_cast<long>(limits.keepAliveIdle.count())));
    check(curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL, 10L));
    // Can refuse an answer by its declared length before the body arrives; writeBody counts the
    // real bytes, for answers that declare none.
    check(curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxResponseBytes)));

    std::unique_ptr<curl_slist, ListDeleter> headers;
    auto addHeader = [&](const std::string& line) {
        curl_slist* list = curl_slist_append(headers.get(), line.c_str());
        if (!list) throw PlatformError(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        // curl_slist_append returns the head of the same list, so ownership is released first: a
        // plain reset would free the list just extended. On failure the old list is still owned
        // and gets freed.
        headers.release();
        headers.reset(list);
    };
    for (const auto& [name, value] : request.headers) addHeader(name + ": " + value);
    // The body goes at once: waiting for "100 Continue" only delays servers that never send it.
    addHeader("Expect:");
    check(curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get()));

    BodyFile bodyFile;
    if (request.method == "POST") {
        check(curl_easy_setopt(handle, CURLOPT_POST, 1L));
        if (request.bodyFile) {
            bodyFile.fd = ::open(request.bodyFile->c_str(), O_RDONLY | O_CLOEXEC);
            if (bodyFile.fd < 0) throw systemError(errno);
            struct stat info {};
            if (::fstat(bodyFile.fd, &info) != 0) throw systemError(errno);
            check(curl_easy_setopt(handle, CURLOPT_READFUNCTION, readBody));
            check(curl_easy_setopt(handle, CURLOPT_READDATA, &bodyFile));
            check(curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, seekBody));
            check(curl_easy_setopt(handle, CURLOPT_SEEKDATA, &bodyFile));
            // The length is announced up front, so readBody has to deliver this many bytes from
            // the file.
            check(curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(info.st_size)));
            check(curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024));
        } else {
            check(curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                                   static_cast<curl_off_t>(request.body.size())));
            // curl keeps only the pointer, so request.body must stay unchanged until the transfer
            // ends. The explicit size lets the body contain zero bytes.
            check(curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data()));
        }
    } else if (request.method != "GET") {
        check(curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
    }

    Received received;
    received.limit = limits.maxResponseBytes;
    check(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, writeBody));
    check(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &received));

    CURLcode result = curl_easy_perform(handle);
    switch (result) {
    case CURLE_OK:
        break;
    // Bytes came back, but not an HTTP answer (HTTP/0.9 is refused, so raw garbage lands here).
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return {std::nullopt, {}};
    case CURLE_FILESIZE_EXCEEDED:
        throw RecorderError(unreadableAnswer);
    default:
        // A stop caused by writeBody reaches this branch as a general write error; the flag tells
        // it apart from a transport failure.
        if (received.tooLarge) throw RecorderError(unreadableAnswer);
        throw PlatformError(errorText[0] ? errorText : curl_easy_strerror(result));
    }

    long status = 0;
    check(curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status));
    if (status == 0) return {std::nullopt, {}};
    return {status, std::move(received.body)};
}

}  // namespace recorder
