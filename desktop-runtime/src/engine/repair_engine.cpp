#include "korvelant/runtime/engine/repair_engine.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "engine/engine_errors.hpp"
#include "korvelant/core/async.hpp"

namespace korvelant::runtime {

namespace asio = boost::asio;
using engine_detail::engine_error;
using engine_detail::preflight_error;
using engine_detail::repair_error;
using protocol::TunnelError;
using protocol::TunnelStage;

namespace {

// Reports the end of a repair once, on every way out: the coroutine's frame is released on its own
// executor, also when the caller abandons the repair.
class ProgressEnd {
public:
    explicit ProgressEnd(RepairProgress& progress) : progress_(progress) {}
    ProgressEnd(const ProgressEnd&) = delete;
    ProgressEnd& operator=(const ProgressEnd&) = delete;
    ~ProgressEnd() {
        if (progress_) progress_(false);
    }

private:
    RepairProgress& progress_;
};

}  // namespace

asio::awaitable<std::expected<void, TunnelError>> repair_engine(std::shared_ptr<const EngineRepair> engine,
                                                                asio::any_io_executor pool, RepairProgress progress) {
    if (!engine) co_return std::unexpected(preflight_error());
    auto checked = engine->checked_artifact();
    if (!checked) co_return std::unexpected(checked.error());
    const auto artifact = std::make_shared<const CheckedArtifact>(std::move(*checked));

    // Any failure of the check only means a repair is needed.
    auto verify = [engine, artifact] { return verify_installed_engine(engine->engine_path(), artifact->binary_sha256); };
    const auto verified = co_await core::run_blocking_abandonable(pool, std::move(verify));
    if (!verified) co_return std::unexpected(engine_error(TunnelStage::engine_read));
    if (*verified) co_return std::expected<void, TunnelError>{};

    // A link or directory at the engine path is refused before anything is downloaded.
    if (auto target = check_engine_install_target(engine->engine_path()); !target) co_return target;
    auto create = [engine] { return create_engine_temp_file(engine->engine_directory(), k_engine_file_name); };
    auto created = co_await core::run_blocking_abandonable(pool, std::move(create));
    if (!created) co_return std::unexpected(repair_error());
    if (!*created) co_return std::unexpected(created->error());
    // Owned by this frame until the install takes it: an abandoned repair removes it.
    EngineTempFile temp = std::move(**created);

    if (progress) progress(true);
    const ProgressEnd end(progress);
    auto fetch = [engine] { return engine->download_archive(); };
    auto downloaded = co_await core::run_blocking_abandonable(pool, std::move(fetch));
    if (!downloaded) co_return std::unexpected(repair_error());
    if (!*downloaded) {
        temp.remove_now();
        co_return std::unexpected(downloaded->error());
    }
    // From here the install task alone removes the temporary file on failure.
    auto install = [engine, artifact, archive = std::move(**downloaded), temp = std::move(temp)]() mutable {
        return install_engine(archive.bytes, *artifact, artifact->target_triple, engine->engine_path(), std::move(temp),
                              &archive.sha256);
    };
    const auto installed = co_await core::run_blocking_abandonable(pool, std::move(install));
    if (!installed) co_return std::unexpected(repair_error());
    co_return *installed;
}

std::expected<void, TunnelError> EngineRepair::repair(const RepairProgress& progress) const {
    asio::io_context runtime{1};
    asio::thread_pool pool{1};
    std::expected<void, TunnelError> result = std::unexpected(repair_error());
    auto work = repair_engine(std::make_shared<const EngineRepair>(*this), pool.get_executor(), progress);
    asio::co_spawn(runtime, std::move(work), [&result](std::exception_ptr error, std::expected<void, TunnelError> outcome) {
        if (!error) result = std::move(outcome);
    });
    runtime.run();
    pool.join();
    return result;
}

}  // namespace korvelant::runtime
