/*
 * Serializes an API error as a JSON object tagged by its variant name. It also parses the body of
 * an error answer into its error text and code.
 */
#include "korvelant/runtime/session/api_error.hpp"

#include "korvelant/core/json.hpp"

namespace korvelant::runtime {

namespace json = core::json;

std::string_view ApiError::variant_name() const noexcept {
    // Relies on the variant's order: index 0 is Transport, 1 is Http, and any other index is
    // InvalidResponse.
    switch (value.index()) {
        case 0: return "Transport";
        case 1: return "Http";
        default: return "InvalidResponse";
    }
}

std::string ApiError::to_json() const {
    json::Writer w;
    w.begin_object();
    w.key("variant").string(variant_name());
    // An Http error writes status, code and message. The other two variants write a single text
    // field.
    if (const auto* http = std::get_if<Http>(&value)) {
        w.key("status").number(http->status);
        w.key("code").string(http->code);
        w.key("message").string(http->message);
    } else if (const auto* transport = std::get_if<Transport>(&value)) {
        w.key("text").string(transport->text);
    } else {
        w.key("text").string(std::get<InvalidResponse>(value).text);
    }
    w.end_object();
    return w.take_string();
}

std::expected<ApiErrorResponse, std::string> read_api_error_response(std::string_view body) {
    auto tree = json::parse(body);
    if (!tree) return std::unexpected(json::describe(tree.error(), body));
    // Field indexes follow this list: 0 is error, 1 is code and 2 is details. Unknown keys are
    // skipped.
    json::FieldSet fields{"struct ApiErrorResponse", {"error", "code", "details"}, json::UnknownKeys::skip};
    ApiErrorResponse out;
    auto walked = fields.read(*tree, [&](std::size_t i, json::Value& v) -> json::Step {
        if (i == 2) return {};  // any JSON value, dropped
        return json::put(i == 0 ? out.error : out.code, json::read_string(v));
    });
    if (!walked) return std::unexpected(json::describe(walked.error(), body));
    // details may be absent, but error and code are both required. For example, a body holding
    // only "error" is rejected.
    if (auto missing = fields.require({0, 1}); !missing) return std::unexpected(json::describe(missing.error(), body));
    return out;
}

}  // namespace korvelant::runtime
