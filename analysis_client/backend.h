#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis_client/health_status.h"
#include "analysis_client/http_exchange.h"
#include "async/main_loop.h"
#include "async/task.h"
#include "model/bundle.h"
#include "model/call_store.h"
#include "model/records.h"

namespace recorder {

// The client of the analysis server, made for one job (one analysis or one
// connection test) and dropped after it. Its operations are awaited on the
// loop; the network and file work runs on threads of its own and the results
// come back to the loop.
class Backend {
public:
    using Query = std::vector<std::pair<std::string, std::string>>;

    static constexpr std::uintmax_t maxUploadBytes = 536'870'912;
    static constexpr std::size_t copyChunkBytes = 256 * 1024;

    Backend(MainLoop& loop, ServerConfig config, Bundle bundle, TransferLimits limits = {});

    // Succeeds when "/health" answers 2xx with an object of booleans.
    Task<void> check();
    // Uploads the call's two tracks with their offsets; the body file is gone afterwards, whatever happened.
    Task<Transcript> transcribe(Call call, CallStore store);
    Task<Insights> coach(Transcript transcript);
    // One stretch of one side during a call (a WAV file) heard at once: its segments on the call's
    // time line, from `atMs`. Nothing when the server offers no live captions (an older one).
    Task<std::optional<std::vector<Transcript::Segment>>> live(Side side, std::int64_t atMs, std::string wav);

    // Writes the upload body for exactly two tracks, closer then client, into `to`:
    // the closer's length in 4 big-endian bytes, then both files whole.
    static void payload(const std::vector<std::filesystem::path>& files, const std::filesystem::path& to);

    // An authenticated POST to `path` on the server. Throws RecorderError when
    // there is no usable token (checked first) or the endpoint is refused.
    HttpRequest request(std::string_view path, const Query& query, std::string_view type) const;

    // Reads one answer of the server into Record, or throws the error it stands for.
    template <class Record>
    static Record decode(const HttpResponse& response) {
        return recorder::decode<Record>(successBody(response));
    }

private:
    HttpRequest authorized(std::string_view path, const Query& query) const;
    static std::string_view successBody(const HttpResponse& response);
    Task<HttpResponse> send(HttpRequest request);

    MainLoop& loop_;
    const ServerConfig config_;
    const Bundle bundle_;
    const TransferLimits limits_;
};

}  // namespace recorder
