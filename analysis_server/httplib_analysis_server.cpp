/*
 * Puts the analysis behind HTTP: a health check, and uploads of a call's two tracks, a live
 * stretch or a transcript. A request's head passes judgeHead first, so that a refusal costs no
 * body. The handler then runs inside guarded, which turns an exception into a JSON error and logs
 * the outcome. A call is gathered in ReceivedBody, waits for its turn in the queue and then goes
 * to the analysis, while the other routes take no turn. The constructors set the routes; after
 * that come bind, serve and, from another thread, stop.
 */
#include "analysis_server/httplib_analysis_server.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "analysis_server/answer_error.h"
#include "analysis_server/httplib_connections.h"
#include "analysis_server/received_body.h"
#include "analysis_server/upload_layout.h"
#include "analysis_server/wav_track.h"
#include "model/errors.h"
#include "model/records_json.h"

namespace recorder {
namespace {

// A transcript of a two-hour call is a few megabytes; anything far larger is not one.
constexpr std::uint64_t largestTranscript = 64 * 1024 * 1024;

// The size is spelled out in this sentence, so it must change together with largestUpload.
constexpr const char* tooLarge = "L’audio dépasse la taille acceptée par le serveur (512 Mio).";
constexpr const char* refusedToken =
    "Jeton refusé par le serveur d’analyse : démarre le serveur local ou vérifie le jeton dans Réglages.";
constexpr const char* busy = "Serveur d’analyse occupé : réessaie dans quelques minutes.";
constexpr const char* tooSlow = "L’envoi arrive trop lentement : le serveur d’analyse l’a interrompu.";

void answerJson(httplib::Response& response, int status, const std::string& json) {
    response.status = status;
    response.set_content(json, "application/json; charset=utf-8");
}

void answerError(httplib::Response& response, const AnswerError& error) {
    answerJson(response, error.status(), nlohmann::json{{"error", error.what()}}.dump());
    if (error.retryAfter() > 0) response.set_header("Retry-After", std::to_string(error.retryAfter()));
}

std::optional<std::string> queryValue(const httplib::Request& request, const char* name) {
    if (!request.has_param(name)) return std::nullopt;
    return request.get_param_value(name);
}

// Zero when the header is missing, as in a chunked upload, so the handlers must still count the
// bytes they read. A number too large for the type saturates and thus exceeds the limits.
std::uint64_t announcedLength(const httplib::Request& request) {
    if (!request.has_header("Content-Length")) return 0;
    const std::string text = request.get_header_value("Content-Length");
    char* end = nullptr;
    const unsigned long long length = std::strtoull(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0') throw AnswerError(400, "La longueur annoncée de l’envoi est illisible.");
    return length;
}

// A new route must be listed here as well as in route(), or judgeHead answers it with 404.
bool routed(const httplib::Request& request) {
    return (request.method == "GET" && request.path == "/health") ||
           (request.method == "POST" &&
            (request.path == "/v1/transcribe" || request.path == "/v1/coach" || request.path == "/v1/live"));
}

// A live stretch: 30 s of 16 kHz 16-bit mono and its header, with room for a longer header.
constexpr std::uint64_t largestLiveStretch = 30 * 2 * trackRate + 4096;

// side=client|closer and at=<ms on the call's time line>.
std::pair<Side, std::int64_t> liveStretchPlace(const httplib::Request& request) {
    const auto side = queryValue(request, "side");
    const auto at = queryValue(request, "at");
    if (!side || (*side != "client" && *side != "closer"))
        throw AnswerError(400, "Le côté de l’extrait en direct doit être « client » ou « closer ».");
    char* end = nullptr;
    // The digit test turns away what strtoll would accept in front of a number, such as a space or
    // a plus sign: 1500 is taken, +1500 and 1500ms are not. When at is missing, end stays null, so
    // that test must come before *end is read.
    const long long ms = at ? std::strtoll(at->c_str(), &end, 10) : -1;
    if (!at || at->empty() || *end != '\0' || ms < 0 || !std::isdigit(static_cast<unsigned char>(at->front())))
        throw AnswerError(400, "L’instant de l’extrait en direct est illisible.");
    return {*side == "client" ? Side::client : Side::closer, ms};
}

// Seconds of audio in an upload of that size: two WAV headers and 16-bit samples at 16 kHz.
double audioSeconds(std::uint64_t bytes) {
    // 92 bytes of headers, then 32000 bytes a second: 3840092 bytes give 120 s, which is a
    // one-minute call with two full tracks. A body no longer than the headers gives 0, where the
    // unsigned subtraction would wrap.
    const std::uint64_t headers = 4 + 2 * 44;
    return bytes > headers ? double(bytes - headers) / (2.0 * trackRate) : 0.0;
}

void log(const httplib::Request& request, const std::string& holder, int status, std::chrono::steady_clock::time_point started) {
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The holder's name only: a token never reaches the log.
    std::fprintf(stderr, "%s · %s · %s %s → %d (%.1f s)\n", request.remote_addr.c_str(), holder.c_str(), request.method.c_str(),
                 request.path.c_str(), status, seconds);
}

}  // namespace

// access_ and queue_ are set from objects this server owns, so ownAccess_ and ownQueue_ have to be
// declared before them: members are initialised in the order of declaration. No TLS context is
// passed here.
HttplibAnalysisServer::HttplibAnalysisServer(Analysis& analysis, std::string token)
    : ownAccess_(std::make_unique<Access>(std::move(token), nullptr)),
      ownQueue_(std::make_unique<CallQueue>(2, std::chrono::hours(24 * 365))),
      analysis_(analysis),
      access_(*ownAccess_),
      queue_(*ownQueue_),
      server_(std::make_unique<AnsweringHttpServer>(nullptr, largestUpload)) {
    route();
}

HttplibAnalysisServer::HttplibAnalysisServer(Analysis& analysis, Access& access, CallQueue& queue, std::shared_ptr<TlsContext> tls,
                                             ConnectionLimits limits)
    : analysis_(analysis),
      access_(access),
      queue_(queue),
      server_(std::make_unique<AnsweringHttpServer>(std::move(tls), largestUpload, limits)) {
    route();
}

void HttplibAnalysisServer::route() {
    // The limit is applied here, with an answer of our own.
    server_->set_payload_max_length(std::numeric_limits<std::size_t>::max());

    // Nothing when the header is missing or has another scheme; the prefix is matched exactly,
    // capital and single space included. judgeHead turns nothing into a 401, and the log then
    // shows a fixed text for the holder.
    auto holderOf = [this](const httplib::Request& request) -> std::optional<std::string> {
        const std::string authorization = request.get_header_value("Authorization");
        const std::string prefix = "Bearer ";
        if (authorization.rfind(prefix, 0) != 0) return std::nullopt;
        return access_.holder(std::string_view(authorization).substr(prefix.size()));
    };

    // What can be judged from the request's head is judged before a byte of its body is read.
    auto judgeHead = [this, holderOf](const httplib::Request& request) {
        // An unknown address gets 404 even without a token, and the token is judged before sizes
        // and queue, so that only a known holder learns that the server is busy. /health needs a
        // token as well.
        if (!routed(request)) throw AnswerError(404, "Adresse inconnue du serveur d’analyse.");
        if (!holderOf(request)) throw AnswerError(401, refusedToken);
        if (request.path == "/v1/transcribe") {
            if (announcedLength(request) > largestUpload) throw AnswerError(413, tooLarge);
            // The offsets are dropped here: only an exception from this call has an effect, and
            // the handler reads them again for their values.
            transcriptionOffsets(queryValue(request, "closer"), queryValue(request, "client"), queryValue(request, "format"));
            // Asked before the upload, so that a client need not send a whole call to learn that
            // the queue refuses it; the turn itself is awaited after the upload.
            if (auto retry = queue_.refusal()) throw AnswerError(503, busy, static_cast<int>(retry->count()));
        }
        if (request.path == "/v1/live") {
            if (announcedLength(request) > largestLiveStretch) throw AnswerError(413, "Un extrait en direct dure au plus 30 secondes.");
            liveStretchPlace(request);
        }
        if (request.path == "/v1/coach" && announcedLength(request) > largestTranscript)
            throw AnswerError(413, "La transcription envoyée est trop grande.");
    };
    // A refusal ends the connection, which drains what the client still sends: the answer reaches it.
    auto refuse = [holderOf](const httplib::Request& request, httplib::Response& response, const AnswerError& error) {
        const auto started = std::chrono::steady_clock::now();
        answerError(response, error);
        response.set_header("Connection", "close");
        log(request, holderOf(request).value_or("jeton refusé"), error.status(), started);
    };
    // For a client that waits for leave before sending its body: 100 grants it, another status is
    // the refusal. Such a request is judged again before routing, so judgeHead must stay free of
    // side effects.
    server_->set_expect_100_continue_handler([judgeHead, refuse](const httplib::Request& request, httplib::Response& response) {
        try {
            judgeHead(request);
            return 100;
        } catch (const AnswerError& error) {
            refuse(request, response, error);
            return error.status();
        }
    });
    // Handled keeps httplib from looking for a route, so the answer written by refuse stands.
    server_->set_pre_routing_handler([judgeHead, refuse](const httplib::Request& request, httplib::Response& response) {
        try {
            judgeHead(request);
            return httplib::Server::HandlerResponse::Unhandled;
        } catch (const AnswerError& error) {
            refuse(request, response, error);
            return httplib::Server::HandlerResponse::Handled;
        }
    });

    auto guarded = [holderOf](auto work) {
        // The clock starts before the body is read, so the logged time covers upload, wait and
        // analysis. Logging comes after the catches, hence failures are logged with the status
        // they were given.
        return [holderOf, work](const httplib::Request& request, httplib::Response& response, const httplib::ContentReader* reader) {
            const auto started = std::chrono::steady_clock::now();
            const std::string holder = holderOf(request).value_or("jeton refusé");
            try {
                work(request, response, reader, holder);
            } catch (const AnswerError& error) {
                answerError(response, error);
            } catch (const std::exception& error) {
                answerError(response, AnswerError(500, std::string("Le serveur d’analyse a rencontré une erreur · ") + error.what()));
            }
            log(request, holder, response.status, started);
        };
    };

    server_->Get("/health", [this, handle = guarded([this](const httplib::Request&, httplib::Response& response,
                                                            const httplib::ContentReader*, const std::string&) {
                                 nlohmann::json health = analysis_.health();
                                 answerJson(response, 200, health.dump());
                             })](const httplib::Request& request, httplib::Response& response) {
        // A GET brings no reader, so the work behind this route must not touch that argument.
        handle(request, response, nullptr);
    });

    auto transcribe = guarded([this](const httplib::Request& request, httplib::Response& response,
                                     const httplib::ContentReader* reader, const std::string& holder) {
        const auto offsets =
            transcriptionOffsets(queryValue(request, "closer"), queryValue(request, "client"), queryValue(request, "format"));
        ReceivedBody body;
        bool over = false;
        std::string failure;
        // Returning false stops the reading; !(over = true) notes the reason and returns false at
        // once. The size is tested before the append, so body never holds more than largestUpload.
        const bool complete = (*reader)([&](const char* data, std::size_t length) {
            if (body.size() + length > largestUpload) return !(over = true);
            try {
                body.append(data, length);
            } catch (const std::exception& error) {
                // Kept as text rather than thrown through httplib's reader, so that it can be
                // answered below as a 500 with its own sentence.
                failure = error.what();
                return false;
            }
            return true;
        });
        // Unread bytes may remain on the connection, and would otherwise be taken for the next
        // request.
        if (over || !failure.empty() || !complete) response.set_header("Connection", "close");
        // An upload over the limit or one that could not be stored also leaves complete false, so
        // the plain interruption has to be tested last.
        if (clientTooSlow()) throw AnswerError(408, tooSlow);
        if (over) throw AnswerError(413, tooLarge);
        if (!failure.empty()) throw AnswerError(500, "Le serveur d’analyse ne peut pas garder l’audio reçu · " + failure);
        if (!complete) throw AnswerError(400, "L’envoi de l’audio s’est interrompu avant sa fin.");
        // The upload waits on disk for its turn.
        auto turn = queue_.awaitTurn(holder, audioSeconds(body.size()));
        const auto heard = analysis_.transcribe(body.bytes(), offsets, [&body](auto part) { body.pagesRead(part); });
        // A failed transcript is still answered with 200 and its own content, but is not reported
        // to the turn as heard.
        if (!heard.transcript.failed) turn.heardWhole();
        if (!heard.echoRemoved) return answerJson(response, 200, encode(heard.transcript));
        // An application that does not know the field reads the transcript as before.
        auto answer = nlohmann::json::parse(encode(heard.transcript));
        answer["echo"] = "retire";
        answerJson(response, 200, answer.dump());
    });
    server_->Post("/v1/transcribe", [transcribe](const httplib::Request& request, httplib::Response& response,
                                                 const httplib::ContentReader& reader) {
        transcribe(request, response, &reader);
    });

    // Captions during a call: one short stretch, heard at once and never queued behind the calls.
    auto live = guarded([this](const httplib::Request& request, httplib::Response& response,
                               const httplib::ContentReader* reader, const std::string&) {
        const auto [side, at] = liveStretchPlace(request);
        std::string wav;
        bool over = false;
        const bool complete = (*reader)([&](const char* data, std::size_t length) {
            // A missing Content-Length passes the head's check as 0, so the limit is enforced here
            // again.
            if (wav.size() + length > largestLiveStretch) return !(over = true);
            wav.append(data, length);
            return true;
        });
        if (over || !complete) response.set_header("Connection", "close");
        if (over) throw AnswerError(413, "Un extrait en direct dure au plus 30 secondes.");
        if (!complete) throw AnswerError(400, "L’envoi de l’extrait s’est interrompu avant sa fin.");
        Transcript heard;
        // The span points into wav, which must stay unchanged during the call. The other fields of
        // the transcript keep their defaults.
        heard.segments = analysis_.live(
            std::span(reinterpret_cast<const unsigned char*>(wav.data()), wav.size()), side, at);
        answerJson(response, 200, encode(heard));
    });
    server_->Post("/v1/live", [live](const httplib::Request& request, httplib::Response& response,
                                     const httplib::ContentReader& reader) { live(request, response, &reader); });

    auto coach = guarded([this](const httplib::Request&, httplib::Response& response, const httplib::ContentReader* reader,
                                const std::string&) {
        std::string text;
        bool over = false;
        (*reader)([&](const char* data, std::size_t length) {
            if (text.size() + length > largestTranscript) return !(over = true);
            text.append(data, length);
            return true;
        });
        // Tested before decoding, so that a body cut off by the time limit is reported as slow and
        // not as unreadable.
        if (clientTooSlow()) {
            response.set_header("Connection", "close");
            throw AnswerError(408, tooSlow);
        }
        if (over) {
            response.set_header("Connection", "close");
            throw AnswerError(413, "La transcription envoyée est trop grande.");
        }
        Transcript transcript;
        try {
            transcript = decode<Transcript>(text);
        } catch (const DecodingError& error) {
            // Translated here because the fault lies in what the client sent, while guarded keeps
            // 500 for failures of the server.
            throw AnswerError(400, std::string("La transcription envoyée est illisible · ") + error.what());
        }
        answerJson(response, 200, encode(analysis_.coach(transcript)));
    });
    server_->Post("/v1/coach", [coach](const httplib::Request& request, httplib::Response& response,
                                       const httplib::ContentReader& reader) { coach(request, response, &reader); });

    // Every other answer httplib makes itself (a malformed request) still carries a French sentence.
    server_->set_error_handler([](const httplib::Request&, httplib::Response& response) {
        if (clientTooSlow() && response.status == 400) {
            // Its header did not arrive whole in time.
            response.set_header("Connection", "close");
            return answerJson(response, 408, nlohmann::json{{"error", tooSlow}}.dump());
        }
        // httplib calls this handler for the server's own error answers too; those already have a
        // body, which must be kept.
        if (!response.body.empty()) return;
        answerJson(response, response.status,
                   nlohmann::json{{"error", response.status == 404 ? "Adresse inconnue du serveur d’analyse."
                                                                  : "Requête refusée par le serveur d’analyse (" +
                                                                        std::to_string(response.status) + ")."}}
                       .dump());
    });
}

HttplibAnalysisServer::~HttplibAnalysisServer() = default;

// Port 0 lets the system choose, and the result is the port to announce; -1 means that binding
// failed. The backlog is widened only on a socket that was bound.
int HttplibAnalysisServer::bind(const std::string& host, int port) {
    const int bound = port == 0 ? server_->bind_to_any_port(host) : (server_->bind_to_port(host, port) ? port : -1);
    if (bound > 0) server_->widenBacklog();
    return bound;
}

// Blocks until stop() is called from another thread; bind must have succeeded first.
bool HttplibAnalysisServer::serve() { return server_->listen_after_bind(); }

void HttplibAnalysisServer::stop() { server_->stop(); }

bool HttplibAnalysisServer::serving() const { return server_->is_running(); }

}  // namespace recorder
