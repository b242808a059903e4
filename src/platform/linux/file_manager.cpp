// The file manager's "show items" on Linux: org.freedesktop.FileManager1 on
// the session bus.
#include "platform/file_manager.h"

#include "core/log.h"
#include "platform/linux/session_bus.h"

namespace melvra::platform {

namespace {

constexpr std::string_view kLogTarget = "melvra_lib::framework::gtk";
// Five seconds at most: the call below is synchronous, so the caller's thread stands still until
// the reply or this limit.
constexpr int kFileManagerTimeoutMs = 5000;

}  // namespace

// The error side carries the text of the step that failed; success means the service answered the
// call, not that a window is known to be open.
std::expected<void, std::string> show_items_in_file_manager(const std::vector<std::string>& uris) {
  // Only a bus the session already has: GIO would otherwise start one.
  if (!linux_desktop::session_bus_address()) return std::unexpected(std::string("no session bus"));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return std::unexpected(linux_desktop::take_error_message(error));
  // The array type is set up front, so an empty `uris` still gives a valid empty list;
  // g_variant_new consumes the builder, so it needs no clearing.
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  for (const auto& uri : uris) g_variant_builder_add(&items, "s", uri.c_str());
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMs,
      nullptr, &error);
  // The session connection is shared within the process, so this gives back only the reference
  // taken here.
  g_object_unref(bus);
  if (reply == nullptr) {
    auto text = linux_desktop::take_error_message(error);
    MELVRA_INFO(kLogTarget, log::tag::sys, "ShowItems failed: {}", text);
    return std::unexpected(std::move(text));
  }
  g_variant_unref(reply);
  return {};
}

}  // namespace melvra::platform
