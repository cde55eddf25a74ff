/*
 * Parses the engine manifest JSON, which holds a version and a map from target names to Artifact
 * records, and selects the Linux artifact from it. Both desktop_engine_artifact and
 * helper_engine_artifact go through linux_entry, which yields nothing unless the manifest version
 * equals the built-in engine version. The desktop selector also requires the exact download URL
 * and archive layout. to_json writes the same shape back, and embedded_manifest_text exposes the
 * compiled-in manifest bytes.
 */
#include "korvelant/protocol/manifest.hpp"

#include "engine_manifest_data.hpp"
#include "korvelant/core/encoding.hpp"

namespace korvelant::protocol {

namespace json = core::json;

namespace {

std::expected<Artifact, json::Error> read_artifact(json::Value& value) {
    // Extra keys are skipped, but all four listed keys are required.
    json::FieldSet fields{"struct Artifact", {"url", "archive_sha256", "archive_entry", "binary_sha256"},
                          json::UnknownKeys::skip};
    Artifact a;
    // Indexed by field position, so this order must match the names in the FieldSet.
    std::string* targets[] = {&a.url, &a.archive_sha256, &a.archive_entry, &a.binary_sha256};
    auto walked = fields.read(value, [&](std::size_t field, json::Value& v) -> json::Step {
        return json::put(*targets[field], json::read_string(v));
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    if (auto r = fields.require_all(); !r) return std::unexpected(std::move(r.error()));
    return a;
}

const Artifact* linux_entry(const Manifest& manifest) {
    // A version mismatch makes both selectors return nullopt, even when a Linux entry exists.
    if (manifest.version != k_engine_version) return nullptr;
    const auto found = manifest.engines.find(k_linux_target);
    return found == manifest.engines.end() ? nullptr : &found->second;
}

}  // namespace

std::string_view embedded_manifest_text() noexcept {
    // Views the compiled-in bytes as text without copying them.
    return {reinterpret_cast<const char*>(k_embedded_bytes), k_embedded_size};
}

std::expected<Manifest, json::Error> parse_manifest(std::string_view text) {
    auto root = json::parse(text);
    if (!root) return std::unexpected(std::move(root.error()));
    json::FieldSet fields{"struct Manifest", {"version", "engines"}, json::UnknownKeys::skip};
    Manifest m;
    auto walked = fields.read(*root, [&](std::size_t field, json::Value& v) -> json::Step {
        if (field == 0) return json::put(m.version, json::read_string(v));
        // `engines` must be a JSON object; its keys become the target names.
        if (v.type != json::Type::object) return std::unexpected(json::invalid_type(v, "a map"));
        // A target named twice is not an error: the later entry wins, as in a map.
        for (std::size_t i = 0; i < v.keys.size(); ++i) {
            // One malformed artifact fails the whole manifest, not only that target.
            auto artifact = read_artifact(v.items[i]);
            if (!artifact) return std::unexpected(std::move(artifact.error()));
            m.engines.insert_or_assign(std::string{v.keys[i].view()}, std::move(*artifact));
        }
        return {};
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    if (auto r = fields.require_all(); !r) return std::unexpected(std::move(r.error()));
    return m;
}

std::optional<Artifact> desktop_engine_artifact(const Manifest& manifest, std::string_view release_download_base) {
    const Artifact* a = linux_entry(manifest);
    if (a == nullptr) return std::nullopt;
    // The name is built from the engine version and platform name as
    // "sing-box-<version>-<platform>".
    const std::string archive_name =
        "sing-box-" + std::string{k_engine_version} + "-" + std::string{k_linux_platform_name};
    // Nothing is inserted between the base and "v", so release_download_base must already end with
    // its separator for the exact comparison to match.
    const std::string expected_url =
        std::string{release_download_base} + "v" + std::string{k_engine_version} + "/" + archive_name + ".tar.gz";
    // The entry must be this archive's "<archive_name>/sing-box" path, and both digests must pass
    // the 64-character lowercase-hex check.
    if (a->url != expected_url || a->archive_entry != archive_name + "/sing-box" ||
        !core::is_lower_hex(a->archive_sha256, 64) || !core::is_lower_hex(a->binary_sha256, 64)) {
        return std::nullopt;
    }
    return *a;
}

std::optional<Artifact> helper_engine_artifact(const Manifest& manifest) {
    const Artifact* a = linux_entry(manifest);
    // The helper checks only the binary digest; URL and archive fields are not compared.
    if (a == nullptr || !core::is_lower_hex(a->binary_sha256, 64)) return std::nullopt;
    return *a;
}

std::string to_json(const Manifest& manifest) {
    json::Writer out;
    out.begin_object();
    out.key("version").string(manifest.version);
    out.key("engines").begin_object();
    for (const auto& [target, a] : manifest.engines) {
        out.key(target).begin_object();
        out.key("url").string(a.url);
        out.key("archive_sha256").string(a.archive_sha256);
        out.key("archive_entry").string(a.archive_entry);
        out.key("binary_sha256").string(a.binary_sha256);
        out.end_object();
    }
    out.end_object();
    out.end_object();
    // Returns a plain std::string, unlike the secret-backed take() used for protocol bodies.
    return out.take_string();
}

}  // namespace korvelant::protocol
