/*
 * Encodes and decodes the command and event messages of the control channel as JSON objects tagged
 * by `type`. A command carries only its name. An event's `value` depends on the variant: a
 * TunnelStatus for status and checked, a failure-kind name for failed, a full TunnelError for the
 * detailed failure, and nothing for stopped. Both decode_body overloads use decode_as, which
 * parses and then reads, and which turns every JSON error into the protocol TunnelError.
 */
#include "korvelant/protocol/messages.hpp"

namespace korvelant::protocol {

namespace json = core::json;

namespace {

// The reader is passed as a plain function pointer, so read_command and read_event can share this
// body.
template <class T>
std::expected<T, TunnelError> decode_as(std::span<const std::uint8_t> body,
                                        std::expected<T, json::Error> (*read)(json::Value&)) {
    auto tree = json::parse(core::as_text(body));
    if (!tree) return std::unexpected(TunnelError::protocol());
    auto message = read(*tree);
    if (!message) return std::unexpected(TunnelError::protocol());
    return std::move(*message);
}

std::unexpected<json::Error> error_at(const json::Value& value, std::string message) {
    return std::unexpected(json::Error{std::move(message), value.end});
}

// The record an event names, read from its `value`.
std::expected<Event, json::Error> read_event_value(std::size_t variant, json::Value* value, const json::Value& object) {
    // Variant numbers are the k_event_names index returned by get_unit_variant in read_event. Here
    // 0 is status, 1 checked, 2 failed, 4 stopped, and any other number takes the detailed-failure
    // branch.
    constexpr std::size_t k_stopped = 4;
    if (variant == k_stopped) {
        // Stopped accepts a missing `value` or a null one; anything else is refused.
        if (value && !json::is_null(*value)) return std::unexpected(json::invalid_type(*value, "unit variant"));
        return Event{StoppedEvent{}};
    }
    // Every other variant needs `value`; the error is placed at the end of the whole object.
    if (!value) return error_at(object, "missing field `value`");
    switch (variant) {
        case 0: {
            auto status = read_tunnel_status(*value);
            if (!status) return std::unexpected(std::move(status.error()));
            return Event{StatusEvent{std::move(*status)}};
        }
        case 1: {
            auto status = read_tunnel_status(*value);
            if (!status) return std::unexpected(std::move(status.error()));
            return Event{CheckedEvent{std::move(*status)}};
        }
        case 2: {
            auto kind = read_failure_kind(*value);
            if (!kind) return std::unexpected(std::move(kind.error()));
            return Event{FailedEvent{*kind}};
        }
        default: {
            auto error = read_tunnel_error(*value);
            if (!error) return std::unexpected(std::move(error.error()));
            return Event{FailedDetailedEvent{std::move(*error)}};
        }
    }
}

}  // namespace

// --- commands --------------------------------------------------------------------------------------

core::SecretString encode_body(Command command) {
    json::Writer out;
    // A command body is only its tag, e.g. {"type":"<wire name>"}.
    out.begin_object().key("type").string(wire_name(command)).end_object();
    return out.take();
}

std::expected<Command, json::Error> read_command(json::Value& value) {
    // Unknown keys are skipped for commands, whereas read_event rejects them for events.
    json::FieldSet fields{"enum Command", {"type"}, json::UnknownKeys::skip};
    std::optional<Command> command;
    auto read = fields.read(value, [&](std::size_t, json::Value& type) -> std::expected<void, json::Error> {
        auto name = json::get_string(type, "a command name");
        if (!name) return std::unexpected(std::move(name.error()));
        for (std::size_t i = 0; i < k_command_names.size(); ++i) {
            if (k_command_names[i] == *name) {
                // The cast relies on the Command enumerators having the same order as
                // k_command_names.
                command = static_cast<Command>(i);
                return {};
            }
        }
        return error_at(type, "unknown variant `" + std::string{*name} + "`, expected one of `status`, `check`, `stop`");
    });
    if (!read) return std::unexpected(std::move(read.error()));
    // Requiring `type` guarantees that `command` was set, which keeps the dereference below valid.
    if (auto present = fields.require(0); !present) return std::unexpected(std::move(present.error()));
    return *command;
}

std::expected<Command, TunnelError> decode_body(std::type_identity<Command>, std::span<const std::uint8_t> body) {
    return decode_as<Command>(body, &read_command);
}

// --- events ----------------------------------------------------------------------------------------

core::SecretString encode_body(const Event& event) {
    json::Writer out;
    out.begin_object().key("type").string(wire_name(event));
    std::visit(
        [&out](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            // StoppedEvent has no branch, so its body carries only `type`, which read_event_value
            // accepts.
            if constexpr (std::is_same_v<E, StatusEvent> || std::is_same_v<E, CheckedEvent>) {
                out.key("value");
                write_json(out, e.status);
            } else if constexpr (std::is_same_v<E, FailedEvent>) {
                // The kind is written as its bare wire name, which read_failure_kind reads back.
                out.key("value").string(wire_name(e.kind));
            } else if constexpr (std::is_same_v<E, FailedDetailedEvent>) {
                out.key("value");
                write_json(out, e.error);
            }
        },
        event);
    out.end_object();
    return out.take();
}

std::expected<Event, json::Error> read_event(json::Value& value) {
    enum Field : std::size_t { type, content };
    // Unlike commands, events refuse any key other than `type` and `value`.
    json::FieldSet fields{"enum Event", {"type", "value"}, json::UnknownKeys::reject};
    json::Value* type_value = nullptr;
    json::Value* content_value = nullptr;
    // Both keys are collected first, so a `value` that comes before `type` is read by the same
    // rules once the variant is known.
    auto read = fields.read(value, [&](std::size_t index, json::Value& item) -> std::expected<void, json::Error> {
        (index == type ? type_value : content_value) = &item;
        return {};
    });
    if (!read) return std::unexpected(std::move(read.error()));
    // The error is placed at the end of the object, because there is no `type` value to point at.
    if (!type_value) return error_at(value, "missing field `type`");
    // The returned index is the variant number that read_event_value switches on.
    auto variant = json::get_unit_variant(*type_value, k_event_names, "a event variant");
    if (!variant) return std::unexpected(std::move(variant.error()));
    return read_event_value(*variant, content_value, value);
}

std::expected<Event, TunnelError> decode_body(std::type_identity<Event>, std::span<const std::uint8_t> body) {
    return decode_as<Event>(body, &read_event);
}

}  // namespace korvelant::protocol
