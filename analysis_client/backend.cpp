/*
 * Turns the operations of the analysis server's client into HTTP exchanges. Each one builds its
 * request through request or authorized and hands it to send, which runs the blocking curl
 * transfer in the background; the answer is decoded once the coroutine resumes. successBody stands
 * between the two: a non-HTTP answer or a status outside 200 to 299 becomes an exception there,
 * before any decoding. transcribe has one more step ahead of these, writing the audio to a
 * temporary file that its coroutine frame owns.
 */
#include "analysis_client/backend.h"

#include <simdjson.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <optional>
#include <system_error>

#include "analysis_client/curl_transfer.h"
#include "analysis_client/effective_token.h"
#include "async/awaitables.h"
#include "model/errors.h"
#include "model/records_json.h"
#include "model/text.h"
#include "model/uuid.h"

namespace recorder {
namespace {

constexpr const char* noToken = "Démarre le serveur local ou renseigne le jeton dans Réglages.";

// Bytes are taken as unsigned because std::isalnum is undefined for negative values and the digit
// lookups need 0 to 255. In UTF-8 "é" is the bytes C3 A9, so it comes out as "%C3%A9".
std::string percentEncoded(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xF];
        }
    }
    return out;
}

// A line break in the token would end the header and let the rest pass as headers of its own.
bool fitsInHeader(std::string_view token) {
    // Unsigned, so that UTF-8 bytes from 0x80 up pass; as signed chars they would be negative and
    // be refused along with the control characters.
    for (unsigned char c : token)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

std::string offsetText(const Call& call, Side side) {
    // A side without a recorded offset is sent as "0", so both parameters are present in the
    // upload's query.
    auto it = call.offsets.find(std::string(text(side)));
    return std::to_string(it == call.offsets.end() ? 0 : it->second);
}

// The "error" text of a failure body that is a JSON object of strings only.
std::optional<std::string> serverMessage(std::string_view body) {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    simdjson::dom::object object;
    if (parser.parse(body.data(), body.size(), true).get(root) || root.get_object().get(object)) return std::nullopt;
    std::optional<std::string> message;
    for (auto field : object) {
        std::string_view value;
        // One member that is not a string discards even an error text already found, and
        // successBody then falls back to the bare status.
        if (field.value.get_string().get(value)) return std::nullopt;
        // A blank message would leave the user with nothing to read.
        if (field.key == "error" && !message && !trimWhitespace(value).empty()) message = std::string(value);
    }
    // The text was copied out of the document above, because simdjson's views point into the
    // parser, which ends with this function.
    return message;
}

// The body copy of a long call must not compete with the desktop.
void runAtLowPriority() { ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10); }

// Removes the upload body when the transcription ends, however it ends.
struct RemovedAtEnd {
    std::filesystem::path path;
    ~RemovedAtEnd() {
        // The overload with an error code does not throw for a failed removal; an exception
        // leaving a destructor would end the process.
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

}  // namespace

// The loop is held by reference and must outlive this object; the configuration, bundle and limits
// are its own.
Backend::Backend(MainLoop& loop, ServerConfig config, Bundle bundle, TransferLimits limits)
    : loop_(loop), config_(std::move(config)), bundle_(std::move(bundle)), limits_(limits) {}

HttpRequest Backend::authorized(std::string_view path, const Query& query) const {
    std::string token = effectiveToken(config_, bundle_);
    if (token.empty() || !fitsInHeader(token)) throw RecorderError(noToken);
    ServerAddress address = config_.address();

    // Replaces whatever path the configured address carries; the query is added below to the
    // finished text.
    address.path = std::string(path);
    HttpRequest request;
    request.url = address.text();
    // The first pair follows "?" and later ones "&", as in "?side=client&at=12000". Names and
    // values are both encoded, so a "&" inside a value cannot start a new pair.
    for (std::size_t i = 0; i < query.size(); ++i) {
        request.url += i == 0 ? '?' : '&';
        request.url += percentEncoded(query[i].first) + "=" + percentEncoded(query[i].second);
    }
    request.headers.emplace_back("Authorization", "Bearer " + token);
    return request;
}

HttpRequest Backend::request(std::string_view path, const Query& query, std::string_view type) const {
    HttpRequest request = authorized(path, query);
    request.method = "POST";
    request.headers.emplace_back("Content-Type", std::string(type));
    return request;
}

// The result is a view into response.body, so the response must stay alive while it is read.
std::string_view Backend::successBody(const HttpResponse& response) {
    if (!response.status) throw RecorderError(unreadableAnswer);
    long status = *response.status;
    if (status >= 200 && status <= 299) return response.body;
    if (auto message = serverMessage(response.body)) throw RecorderError(*message);
    throw RecorderError("Erreur du serveur (" + std::to_string(status) + ").");
}

Task<HttpResponse> Backend::send(HttpRequest request) {
    // The limits are copied and the request is moved into the task, so the background thread does
    // not reach into this object.
    auto transfer = inBackground(loop_, [request = std::move(request), limits = limits_] {
        return curlTransfer(request, limits);
    });
    co_return co_await transfer;
}

Task<void> Backend::check() {
    HttpRequest health = authorized("/health", {});
    HttpResponse response = co_await send(std::move(health));
    // Decoded only for the errors it can throw: a member that is false still counts as success.
    decode<HealthStatus>(response);
}

Task<Transcript> Backend::transcribe(Call call, CallStore store) {
    // Made before the writing starts, so a body left half written by a failure is removed too. The
    // random name keeps simultaneous uploads apart.
    RemovedAtEnd body{std::filesystem::temp_directory_path() / ("recorder-" + Uuid::random().text())};
    auto directory = store.directory(call.id);
    // payload takes the tracks by position, and its header gives the length of the first one, so
    // the closer must stay in front.
    std::vector<std::filesystem::path> files{directory / "closer.wav", directory / "client.wav"};
    // Named, not a temporary of the co_await expression: GCC 12 destroys such temporaries twice.
    auto writing = inBackground(loop_, [files, to = body.path] {
        runAtLowPriority();
        payload(files, to);
    });
    co_await writing;

    // The body is ready before the token and the endpoint are looked at.
    HttpRequest upload = request("/v1/transcribe",
                                 {{"closer", offsetText(call, Side::closer)},
                                  {"client", offsetText(call, Side::client)},
                                  {"format", "wav"}},
                                 "application/octet-stream");
    upload.bodyFile = body.path;
    HttpResponse response = co_await send(std::move(upload));
    co_return decode<Transcript>(response);
}

Task<std::optional<std::vector<Transcript::Segment>>> Backend::live(Side side, std::int64_t atMs, std::string wav) {
    HttpRequest stretch = request("/v1/live", {{"side", side == Side::client ? "client" : "closer"}, {"at", std::to_string(atMs)}},
                                  "audio/wav");
    stretch.body = std::move(wav);
    HttpResponse response = co_await send(std::move(stretch));
    // Must come before decode, where successBody would turn the 404 into an exception.
    if (response.status == 404) co_return std::nullopt;
    co_return decode<Transcript>(response).segments;
}

Task<Insights> Backend::coach(Transcript transcript) {
    HttpRequest coaching = request("/v1/coach", {}, "application/json");
    coaching.body = encode(transcript);
    HttpResponse response = co_await send(std::move(coaching));
    co_return decode<Insights>(response);
}

}  // namespace recorder
