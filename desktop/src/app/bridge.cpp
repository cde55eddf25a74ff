/*
 * Reads the calls the page sends over the bridge and keeps each view's event listeners. A call is
 * a JSON object with a required string "call" and an optional object "args". A listener names an
 * event and a numeric id. is_app_page accepts a URI only if it has the app's own scheme and host.
 */
#include "korvelant/desktop/app/bridge.hpp"

#include <boost/url/parse.hpp>

#include "korvelant/desktop/app/shell_app.hpp"

namespace korvelant::desktop {

namespace json = core::json;

std::expected<BridgeCall, std::string> read_bridge_message(std::string_view text) {
    // The size is checked before parsing, so an oversized text is never parsed.
    if (text.size() > k_bridge_message_limit) return std::unexpected(std::string{"the call is too large"});
    auto value = json::parse(text);
    if (!value) return std::unexpected("invalid call: " + json::describe(value.error(), text));
    BridgeCall call;
    bool has_args = false;
    // Index 0 is "call" and index 1 is "args"; any other key rejects the whole call.
    json::FieldSet fields{"call", {"call", "args"}, json::UnknownKeys::reject};
    auto read = fields.read(*value, [&](std::size_t index, json::Value& v) -> json::Step {
        if (index == 0) return json::put(call.call, json::read_string(v));
        if (v.type != json::Type::object) return std::unexpected(json::invalid_type(v, "an object of arguments"));
        call.args = std::move(v);
        has_args = true;
        return {};
    });
    if (read) read = fields.require(0);
    if (!read) return std::unexpected("invalid call: " + json::describe(read.error(), text));
    // Without "args", the arguments become a value of object type, so commands read an object in
    // every case.
    if (!has_args) call.args.type = json::Type::object;
    return call;
}

bool is_app_page(std::string_view uri) {
    const auto parsed = boost::urls::parse_uri(uri);
    if (!parsed) return false;
    // An exact scheme and host, an authority, and no userinfo or port: the right host with a port
    // added is not an app page.
    return parsed->scheme() == k_app_scheme && parsed->has_authority() && !parsed->has_userinfo() &&
           !parsed->has_port() && parsed->encoded_host() == k_app_host;
}

std::string call_refused(std::string_view call) {
    return "the call " + std::string{call} + " is not allowed for this window and page";
}

std::expected<ListenArgs, std::string> read_listen_args(json::Value& args) {
    ListenArgs out;
    json::FieldSet fields{"listener", {"event", "id"}, json::UnknownKeys::reject};
    auto read = fields.read(args, [&](std::size_t index, json::Value& v) -> json::Step {
        if (index == 0) return json::put(out.event, json::read_string(v));
        return json::put(out.id, json::read_uint<std::uint64_t>(v));
    });
    if (read) read = fields.require_all();
    if (!read) return std::unexpected("invalid listener: " + read.error().message);
    if (!is_event_name(out.event)) return std::unexpected("invalid event name `" + out.event + "`");
    return out;
}

std::expected<void, std::string> ViewListeners::listen(ListenArgs args) {
    // The limit is checked before inserting. A second listen with an id in use is refused and
    // keeps the earlier event.
    if (by_id_.size() >= k_listener_limit) return std::unexpected(std::string{"too many event listeners"});
    if (!by_id_.emplace(args.id, std::move(args.event)).second) {
        return std::unexpected(std::string{"the listener id is in use"});
    }
    return {};
}

// An id that is not registered is ignored.
void ViewListeners::unlisten(std::uint64_t id) { by_id_.erase(id); }

bool ViewListeners::listens(std::string_view event) const {
    // Scans every listener, since several ids may name the same event.
    for (const auto& [id, name] : by_id_) {
        if (name == event) return true;
    }
    return false;
}

}  // namespace korvelant::desktop
