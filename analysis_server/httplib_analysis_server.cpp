#include "analysis_server/httplib_analysis_server.h"

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "analysis_server/access_token.h"
#include "analysis_server/answer_error.h"
#include "analysis_server/received_body.h"
#include "analysis_server/upload_layout.h"
#include "model/errors.h"
#include "model/records_json.h"

namespace recorder {
namespace {

// A transcript of a two-hour call is a few megabytes; anything far larger is not one.
constexpr std::uint64_t largestTranscript = 64 * 1024 * 1024;

void answerJson(httplib::Response& response, int status, const std::string& json) {
    response.status = status;
    response.set_content(json, "application/json; charset=utf-8");
}

void answerError(httplib::Response& response, int status, const std::string& message) {
    answerJson(response, status, nlohmann::json{{"error", message}}.dump());
}

std::optional<std::string> queryValue(const httplib::Request& request, const char* name) {
    if (!request.has_param(name)) return std::nullopt;
    return request.get_param_value(name);
}

std::uint64_t announcedLength(const httplib::Request& request) {
    if (!request.has_header("Content-Length")) return 0;
    const std::string text = request.get_header_value("Content-Length");
    char* end = nullptr;
    const unsigned long long length = std::strtoull(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0') throw AnswerError(400, "La longueur annoncée de l’envoi est illisible.");
    return length;
}

constexpr const char* tooLarge = "L’audio dépasse la taille acceptée par le serveur (512 Mio).";

}  // namespace

HttplibAnalysisServer::HttplibAnalysisServer(Analysis& analysis, std::string token)
    : analysis_(analysis), token_(std::move(token)), server_(std::make_unique<httplib::Server>()) {
    // The limit is applied here, with an answer of our own.
    server_->set_payload_max_length(std::numeric_limits<std::size_t>::max());

    auto guarded = [this](auto work) {
        return [this, work](const httplib::Request& request, httplib::Response& response,
                            const httplib::ContentReader* reader) {
            const auto started = std::chrono::steady_clock::now();
            try {
                const std::string authorization = request.get_header_value("Authorization");
                const std::string prefix = "Bearer ";
                if (authorization.rfind(prefix, 0) != 0 || !sameToken(authorization.substr(prefix.size()), token_))
                    throw AnswerError(401, "Jeton refusé par le serveur d’analyse : démarre le serveur local ou vérifie le jeton dans Réglages.");
                work(request, response, reader);
            } catch (const AnswerError& error) {
                answerError(response, error.status(), error.what());
            } catch (const std::exception& error) {
                answerError(response, 500, std::string("Le serveur d’analyse a rencontré une erreur · ") + error.what());
            }
            const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            std::fprintf(stderr, "%s %s → %d (%.1f s)\n", request.method.c_str(), request.path.c_str(), response.status, seconds);
        };
    };

    server_->Get("/health", [this, handle = guarded([this](const httplib::Request&, httplib::Response& response,
                                                            const httplib::ContentReader*) {
                                 nlohmann::json health = analysis_.health();
                                 answerJson(response, 200, health.dump());
                             })](const httplib::Request& request, httplib::Response& response) {
        handle(request, response, nullptr);
    });

    auto transcribe = guarded([this](const httplib::Request& request, httplib::Response& response,
                                     const httplib::ContentReader* reader) {
        if (announcedLength(request) > largestUpload) {
            // Refused before a byte of it is read.
            response.set_header("Connection", "close");
            throw AnswerError(413, tooLarge);
        }
        const auto offsets = transcriptionOffsets(queryValue(request, "closer"), queryValue(request, "client"),
                                                  queryValue(request, "format"));
        ReceivedBody body;
        bool over = false;
        std::string failure;
        const bool complete = (*reader)([&](const char* data, std::size_t length) {
            if (body.size() + length > largestUpload) return !(over = true);
            try {
                body.append(data, length);
            } catch (const std::exception& error) {
                failure = error.what();
                return false;
            }
            return true;
        });
        if (over) {
            response.set_header("Connection", "close");
            throw AnswerError(413, tooLarge);
        }
        if (!failure.empty()) throw AnswerError(500, "Le serveur d’analyse ne peut pas garder l’audio reçu · " + failure);
        if (!complete) throw AnswerError(400, "L’envoi de l’audio s’est interrompu avant sa fin.");
        const auto heard = analysis_.transcribe(body.bytes(), offsets);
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

    auto coach = guarded([this](const httplib::Request& request, httplib::Response& response,
                                const httplib::ContentReader* reader) {
        if (announcedLength(request) > largestTranscript) throw AnswerError(413, "La transcription envoyée est trop grande.");
        std::string text;
        bool over = false;
        (*reader)([&](const char* data, std::size_t length) {
            if (text.size() + length > largestTranscript) return !(over = true);
            text.append(data, length);
            return true;
        });
        if (over) throw AnswerError(413, "La transcription envoyée est trop grande.");
        Transcript transcript;
        try {
            transcript = decode<Transcript>(text);
        } catch (const DecodingError& error) {
            throw AnswerError(400, std::string("La transcription envoyée est illisible · ") + error.what());
        }
        answerJson(response, 200, encode(analysis_.coach(transcript)));
    });
    server_->Post("/v1/coach", [coach](const httplib::Request& request, httplib::Response& response,
                                       const httplib::ContentReader& reader) { coach(request, response, &reader); });

    // Every other answer httplib makes itself (unknown path, wrong method) still carries a French sentence.
    server_->set_error_handler([](const httplib::Request&, httplib::Response& response) {
        if (!response.body.empty()) return;
        answerError(response, response.status,
                    response.status == 404 ? "Adresse inconnue du serveur d’analyse."
                                           : "Requête refusée par le serveur d’analyse (" + std::to_string(response.status) + ").");
    });
}

HttplibAnalysisServer::~HttplibAnalysisServer() = default;

int HttplibAnalysisServer::bind(const std::string& host, int port) {
    if (port == 0) return server_->bind_to_any_port(host);
    return server_->bind_to_port(host, port) ? port : -1;
}

bool HttplibAnalysisServer::serve() { return server_->listen_after_bind(); }

void HttplibAnalysisServer::stop() { server_->stop(); }

bool HttplibAnalysisServer::serving() const { return server_->is_running(); }

}  // namespace recorder
