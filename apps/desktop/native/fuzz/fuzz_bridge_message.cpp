// A message the page posts over the bridge: parsed, checked against the
// window's grant, and answered. Whatever the text, the request's arguments
// are an object, and every reply and event entry the desk builds from it is
// JSON the page can read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/command_table.h"
#include "platform/json_text.h"
#include "shell/bridge_protocol.h"

namespace {

void must_parse(const std::string& text) {
  if (!desk::parse_json_text(text)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = desk::parse_bridge_message(text);
  if (!request) {
    must_parse(desk::reply_text(std::unexpected(request.error())));
    return 0;
  }
  if (!request->args.is_object()) __builtin_trap();
  const auto operation = desk::check_grant(request->cmd);
  if (!operation) {
    must_parse(desk::reply_text(std::unexpected(operation.error())));
    return 0;
  }
  switch (*operation) {
    case desk::Operation::DeskCommand:
      if (desk::find_command(request->cmd) == nullptr) {
        must_parse(desk::reply_text(std::unexpected(desk::unknown_command_text(request->cmd))));
      }
      break;
    case desk::Operation::EventEmit:
    case desk::Operation::EventListen:
    case desk::Operation::EventUnlisten: {
      const auto event = request->args.find("event");
      if (event == request->args.end() || !event->is_string()) break;
      const std::string& name = event->get_ref<const std::string&>();
      if (!desk::valid_event_name(name)) break;
      const nlohmann::ordered_json payload =
          request->args.contains("payload") ? nlohmann::ordered_json(request->args.at("payload")) : nullptr;
      must_parse(desk::delivery_batch(desk::event_entry(name, payload)));
      break;
    }
    default:
      break;
  }
  must_parse(desk::reply_text(nlohmann::ordered_json(request->args)));
  return 0;
}
