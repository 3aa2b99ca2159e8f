/*
 * Carries out one HTTP request with libcurl, from setup to answer, on the calling thread.
 * curlTransfer sets the limits and security options, then the headers and the body, and blocks in
 * curl_easy_perform while libcurl calls readBody, seekBody and writeBody with pointers to locals
 * of that same function. An HTTP error status is an ordinary result here, left to the caller;
 * exceptions are for transfers that failed or answers over the size limit.
 */
#include "analysis_client/curl_transfer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "analysis_client/curl_easy.h"
#include "model/errors.h"

namespace recorder {
namespace {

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

// Returning 0 at the end of the file tells libcurl that the body is complete. A read interrupted
// by a signal is tried again; other errors abort the transfer.
std::size_t readBody(char* buffer, std::size_t size, std::size_t count, void* userdata) {
    auto* file = static_cast<BodyFile*>(userdata);
    for (;;) {
        ssize_t n = ::read(file->fd, buffer, size * count);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return CURL_READFUNC_ABORT;
    }
}

// Lets libcurl rewind the file when it has to send the body again, for instance after a reused
// connection turns out to be dead.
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
    // Checked before appending, so the body never grows past the limit: with a limit of 100 and 90
    // bytes held, a block of 10 fits and one of 11 is refused.
    if (received->body.size() + length > received->limit) {
        received->tooLarge = true;
        return 0;  // makes curl stop with a write error
    }
    received->body.append(data, length);
    return length;
}

}  // namespace

HttpResponse curlTransfer(const HttpRequest& request, const TransferLimits& limits) {
    CurlEasy easy = newCurlEasy();
    CURL* handle = easy.get();

    // Starts out empty, which is how the error path below knows whether curl wrote a message of
    // its own.
    char errorText[CURL_ERROR_SIZE] = {};
    checkCurl(curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText));
    checkCurl(curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str()));
    checkCurl(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https"));
    // A redirect comes back as its 3xx status, so the Authorization header is not carried on to
    // another address.
    checkCurl(curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L));
    checkCurl(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L));
    // The value 2 requires the certificate to name the host being contacted; the peer check above
    // only covers the chain of trust.
    checkCurl(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L));
    // OpenSSL's own variables name other trust anchors, such as a team's server certificate.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) checkCurl(curl_easy_setopt(handle, CURLOPT_CAINFO, file));
    if (const char* folder = std::getenv("SSL_CERT_DIR"); folder && *folder) checkCurl(curl_easy_setopt(handle, CURLOPT_CAPATH, folder));
    // The loopback server is never reached through a proxy, which would see the token.
    checkCurl(curl_easy_setopt(handle, CURLOPT_NOPROXY, "127.0.0.1"));
    // Transfers run on background threads, where the signals libcurl may otherwise use for name
    // lookup timeouts could disturb the whole process.
    checkCurl(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L));
    checkCurl(curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connectTimeout.count())));
    // Together with the next line: a transfer slower than 1 byte per second for stallTimeout, 1800
    // seconds by default, is ended.
    checkCurl(curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L));
    checkCurl(curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stallTimeout.count())));
    // Bounds the transfer as a whole, connecting included, however steadily the bytes arrive.
    checkCurl(curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(limits.totalTimeout.count())));
    checkCurl(curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L));
    // With the default limits the first probe goes out after 60 idle seconds, and the next ones
    // follow 10 seconds apart.
    checkCurl(curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, static_cast<long>(limits.keepAliveIdle.count())));
    checkCurl(curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL, 10L));
    // Catches an answer whose announced length is too large; writeBody counts the bytes for those
    // that announce none.
    checkCurl(curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxResponseBytes)));

    std::unique_ptr<curl_slist, ListDeleter> headers;
    auto addHeader = [&](const std::string& line) {
        // On failure the append returns null and leaves the old list alone, still owned by
        // headers. On success it usually returns the same head pointer, so ownership is released
        // first; a plain reset would free the list just extended.
        curl_slist* list = curl_slist_append(headers.get(), line.c_str());
        if (!list) throw PlatformError(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        headers.release();
        headers.reset(list);
    };
    for (const auto& [name, value] : request.headers) addHeader(name + ": " + value);
    // The body goes at once: waiting for "100 Continue" only delays servers that never send it.
    addHeader("Expect:");
    checkCurl(curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get()));

    // Declared outside the branch so that the descriptor stays open until curl_easy_perform has
    // read from it.
    BodyFile bodyFile;
    if (request.method == "POST") {
        checkCurl(curl_easy_setopt(handle, CURLOPT_POST, 1L));
        if (request.bodyFile) {
            bodyFile.fd = ::open(request.bodyFile->c_str(), O_RDONLY | O_CLOEXEC);
            if (bodyFile.fd < 0) throw systemError(errno);
            struct stat info {};
            // Measured on the open descriptor, so the size belongs to the very file that will be
            // read.
            if (::fstat(bodyFile.fd, &info) != 0) throw systemError(errno);
            checkCurl(curl_easy_setopt(handle, CURLOPT_READFUNCTION, readBody));
            checkCurl(curl_easy_setopt(handle, CURLOPT_READDATA, &bodyFile));
            checkCurl(curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, seekBody));
            checkCurl(curl_easy_setopt(handle, CURLOPT_SEEKDATA, &bodyFile));
            checkCurl(curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(info.st_size)));
            checkCurl(curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024));
        } else {
            // An explicit size lets the body contain zero bytes, as WAV data does; otherwise
            // libcurl would measure it with strlen.
            checkCurl(curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                                   static_cast<curl_off_t>(request.body.size())));
            // libcurl keeps this pointer without copying the data, so request must stay unchanged
            // until the transfer ends.
            checkCurl(curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data()));
        }
    } else if (request.method != "GET") {
        checkCurl(curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
    }

    Received received;
    received.limit = limits.maxResponseBytes;
    checkCurl(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, writeBody));
    checkCurl(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &received));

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
        // A refusal by writeBody reaches this point as a general write error; the flag is what
        // sets it apart from other failures.
        if (received.tooLarge) throw RecorderError(unreadableAnswer);
        throw PlatformError(errorText[0] ? errorText : curl_easy_strerror(result));
    }

    long status = 0;
    checkCurl(curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status));
    // No HTTP status was received, which the caller sees as an absent one.
    if (status == 0) return {std::nullopt, {}};
    return {status, std::move(received.body)};
}

}  // namespace recorder
