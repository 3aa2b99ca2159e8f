/*
 * Performs blocking HTTPS transfers with libcurl, into memory for short texts and into a new file
 * for archives. Both public functions take a configured handle from secureHandle, attach a sink
 * and its write callback, and run perform, which turns curl results and HTTP statuses into
 * exceptions. A callback stops a transfer by returning fewer bytes than it was given, and the file
 * sink keeps the reason so that downloadHttps can report it in place of curl's own error.
 */
#include "update/https_fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "analysis_client/curl_easy.h"
#include "model/atomic_file.h"
#include "model/errors.h"

namespace recorder {
namespace {

constexpr const char* cancelled = "La mise à jour a été annulée.";
constexpr const char* incomplete = "L’archive de mise à jour est incomplète.";

CurlEasy secureHandle(const std::string& url, const HttpsOptions& options, char (&errorText)[CURL_ERROR_SIZE]) {
    CurlEasy easy = newCurlEasy();
    CURL* handle = easy.get();
    // curl keeps this pointer rather than a copy, so the buffer must outlive the handle; callers
    // declare it first, and it is therefore destroyed last.
    checkCurl(curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText));
    checkCurl(curl_easy_setopt(handle, CURLOPT_URL, url.c_str()));
    // Releases are often served through a redirect, but never over plain http.
    checkCurl(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https"));
    checkCurl(curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
    checkCurl(curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L));
    checkCurl(curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L));
    checkCurl(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L));
    checkCurl(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L));
    if (options.certificateAuthorities)
        checkCurl(curl_easy_setopt(handle, CURLOPT_CAINFO, options.certificateAuthorities->c_str()));
    // Transfers are meant to run off the main thread, where curl's signal-based timeouts must not
    // be used.
    checkCurl(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L));
    // HTTP errors such as 404 complete as normal transfers, which lets perform read the status and
    // put it in the message.
    checkCurl(curl_easy_setopt(handle, CURLOPT_FAILONERROR, 0L));
    checkCurl(curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connectTimeout.count())));
    checkCurl(curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L));
    // Gives up when the rate stays below 1 byte per second for stallTimeout. No limit is set on
    // total time, so a slow download that keeps moving may finish.
    checkCurl(curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stallTimeout.count())));
    return easy;
}

const char* networkFailure(CURLcode result) {
    switch (result) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "Le serveur de mise à jour est introuvable : vérifie ta connexion à Internet.";
        case CURLE_COULDNT_CONNECT:
            return "Le serveur de mise à jour ne répond pas.";
        case CURLE_OPERATION_TIMEDOUT:
            return "Le serveur de mise à jour a mis trop de temps à répondre.";
        case CURLE_PEER_FAILED_VERIFICATION:
            return "Le certificat du serveur de mise à jour n’est pas reconnu : connexion refusée.";
        case CURLE_SSL_CONNECT_ERROR:
            return "La connexion sécurisée au serveur de mise à jour a échoué.";
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return "La connexion au serveur de mise à jour a été interrompue.";
        case CURLE_TOO_MANY_REDIRECTS:
            return "Le serveur de mise à jour renvoie d’adresse en adresse sans aboutir.";
        default:
            return nullptr;
    }
}

// Runs the transfer and turns every failure into the error the user is shown.
void perform(CURL* handle, const char (&errorText)[CURL_ERROR_SIZE], const char* abortedBecause) {
    CURLcode result = curl_easy_perform(handle);
    if (result == CURLE_WRITE_ERROR || result == CURLE_ABORTED_BY_CALLBACK || result == CURLE_FILESIZE_EXCEEDED) {
        // With a null reason the code goes on to the PlatformError below, which downloadHttps
        // replaces with what its sink recorded.
        if (abortedBecause) throw RecorderError(abortedBecause);
    }
    // Only https is enabled, so this is an address or a redirect to anything else.
    if (result == CURLE_UNSUPPORTED_PROTOCOL)
        throw RecorderError("Le serveur de mise à jour n’est joignable qu’en HTTPS : autre adresse refusée.");
    // The usual network failures in the user's words; curl's own text, in English, for the rare others.
    if (const char* reason = networkFailure(result)) throw RecorderError(reason);
    // curl may fail without filling the buffer; its first byte is then still zero and the generic
    // text is used.
    if (result != CURLE_OK) throw PlatformError(errorText[0] ? errorText : curl_easy_strerror(result));
    long status = 0;
    checkCurl(curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status));
    if (status < 200 || status > 299)
        throw RecorderError("Le serveur de mise à jour a répondu par une erreur (HTTP " + std::to_string(status) + ").");
}

struct TextSink {
    std::string body;
    std::size_t limit;
};

std::size_t appendText(char* data, std::size_t size, std::size_t count, void* userdata) {
    auto* sink = static_cast<TextSink*>(userdata);
    // Refuses the whole chunk: with a limit of 65,536 and 60,000 bytes held, a chunk of 8,000
    // would make 68,000, and nothing of it is appended.
    if (sink->body.size() + size * count > sink->limit) return 0;  // curl ends with a write error
    sink->body.append(data, size * count);
    return size * count;
}

struct FileSink {
    int fd = -1;
    std::uint64_t written = 0;
    std::uint64_t expected = 0;
    const std::function<bool(std::uint64_t)>* progress = nullptr;
    const char* failure = nullptr;
    std::exception_ptr error;
};

// Called from curl's C code, which exceptions must not cross, so a write error is stored in the
// sink and rethrown by downloadHttps once curl has returned.
std::size_t appendFile(char* data, std::size_t size, std::size_t count, void* userdata) {
    auto* sink = static_cast<FileSink*>(userdata);
    const std::size_t length = size * count;
    // Only bytes of a successful answer are the archive; an error page is not written.
    if (sink->written + length > sink->expected) {
        sink->failure = incomplete;
        return 0;
    }
    try {
        writeFully(sink->fd, data, length);
    } catch (...) {
        sink->error = std::current_exception();
        return 0;
    }
    // Counted after the write succeeded, so progress reports bytes already handed to the file.
    sink->written += length;
    if (*sink->progress && !(*sink->progress)(sink->written)) {
        sink->failure = cancelled;
        return 0;
    }
    return length;
}

}  // namespace

std::string fetchHttps(const std::string& url, std::size_t maxBytes, const HttpsOptions& options) {
    char errorText[CURL_ERROR_SIZE] = {};
    auto easy = secureHandle(url, options, errorText);
    TextSink sink{{}, maxBytes};
    checkCurl(curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, appendText));
    checkCurl(curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &sink));
    perform(easy.get(), errorText, "La réponse du serveur de mise à jour est trop longue.");
    // The body is a member, not a local variable, so a plain return would copy it.
    return std::move(sink.body);
}

void downloadHttps(const std::string& url, const std::filesystem::path& path, std::uint64_t size,
                   const HttpsOptions& options, const std::function<bool(std::uint64_t)>& progress) {
    char errorText[CURL_ERROR_SIZE] = {};
    auto easy = secureHandle(url, options, errorText);
    FileSink sink;
    // O_EXCL makes an existing path fail rather than be overwritten.
    sink.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (sink.fd < 0) throw systemError(errno);
    sink.expected = size;
    sink.progress = &progress;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{sink.fd};
    checkCurl(curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, appendFile));
    checkCurl(curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &sink));
    try {
        perform(easy.get(), errorText, nullptr);
    } catch (...) {
        // The sink's own reasons go first, since curl reports just a write error for them: a full
        // disk, say, surfaces as the exception from writeFully.
        if (sink.error) std::rethrow_exception(sink.error);
        if (sink.failure) throw RecorderError(sink.failure);
        throw;
    }
    // Catches a transfer that ends well but short, such as 900 bytes of 1,000; a longer one is
    // already stopped in appendFile.
    if (sink.written != size) throw RecorderError(incomplete);
}

}  // namespace recorder
