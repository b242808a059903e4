/*
 * Builds the built-in command families that pages call: app, event, image, path, resources, window
 * and webview. A handler reads its arguments from the invoke, finds its window, web view or shared
 * state through the app handle, and hands back JSON or an error text that goes out through the
 * invoke's resolver. Image decoding is the exception in timing: it is queued on the blocking pool
 * and answers from there. Setup hooks create the shared listener and resource tables before
 * handlers look them up, and those tables guard their contents with their own mutex.
 */
#include "framework/api/core_commands.h"

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <fstream>
#include <utility>

#include <fmt/format.h>

#include "core/args.h"
#include "core/log.h"
#include "core/try.h"
#include "framework/api/app_core.h"
#include "framework/api/core/paths.h"
#include "framework/api/errors.h"

namespace melvra::fw {

namespace {

namespace args = core::args;

constexpr std::string_view kLogTarget = "melvra_lib::framework::core";

// Decoded images are kept whole in memory: 64 Mi pixels (256 MiB of RGBA,
// 8192 x 8192) is far beyond any cover or icon and still bounded.
constexpr std::uint64_t kMaxImagePixels = 64ULL * 1024 * 1024;
// Compared with the size on disk before a buffer is allocated. The pixel limit is still needed
// beside it, since a small compressed file can decode to a very large image.
constexpr std::uintmax_t kMaxImageFile = 256ULL * 1024 * 1024;

using Sync = std::function<Result<Json>(const AppHandle&, const Invoke&)>;

// One family under construction: commands that answer at once are wrapped
// so that their outcome becomes the invoke's answer.
struct Family {
  // Filled by one of the add_..._commands functions and then moved out by core_command_families,
  // so a stored handler must not keep a reference to its Family.
  Plugin plugin;

  explicit Family(std::string name) { plugin.name = std::move(name); }

  // The body runs on the thread that calls the command, and its result is sent before the handler
  // returns. The body must not use the resolver itself, or the invoke would be answered twice.
  void answer_now(std::string command, Sync body) {
    plugin.commands[std::move(command)] = [body = std::move(body)](const AppHandle& app, Invoke& invoke) {
      auto outcome = body(app, invoke);
      if (!outcome) {
        // Logged before the answer because the outcome, and the error text in it, is moved away
        // below.
        MELVRA_DEBUG(kLogTarget, log::tag::sys, "{} from {} refused: {}", invoke.command, invoke.webview, outcome.error());
      }
      invoke.resolver.answer(std::move(outcome));
    };
  }
  // The body takes over the duty to answer: it has to resolve or reject on each of its paths,
  // since nothing here does it afterwards.
  void answer_later(std::string command, std::function<void(const AppHandle&, Invoke&)> body) {
    plugin.commands[std::move(command)] = std::move(body);
  }
};

// Finds or creates the one T the app holds, keyed by type. Two families that need the same table
// can both call this from their setup in either order, and the second gets the instance the first
// made.
template <typename T>
std::shared_ptr<T> ensure_state(const AppHandle& app) {
  auto& states = app.core().states;
  auto [entry, inserted] = states.emplace(std::type_index(typeid(T)), nullptr);
  // An entry may exist with a null pointer, so finding the key is not enough. The object is made
  // in both cases.
  if (inserted || !entry->second) entry->second = std::make_shared<T>();
  return std::static_pointer_cast<T>(entry->second);
}

Json size_json(Size size) { return {{"width", size.width}, {"height", size.height}}; }
Json position_json(Position position) { return {{"x", position.x}, {"y", position.y}}; }

Json monitor_json(const Monitor& monitor) {
  return {{"name", monitor.name},
          {"size", size_json(monitor.size)},
          {"position", position_json(monitor.position)},
          {"scaleFactor", monitor.scale_factor}};
}

// A missing monitor becomes JSON null, which lets a page tell "no such monitor" from a failed
// query.
Json monitor_json(const std::optional<Monitor>& monitor) { return monitor ? monitor_json(*monitor) : Json(nullptr); }

// ---------------------------------------------------------------- arguments

Result<std::vector<std::uint8_t>> read_bytes(const Json& args, std::string_view key, std::string_view command) {
  const Json* value = args::find(args, key);
  if (value == nullptr) return std::unexpected(args::missing(key, command));
  if (!value->is_array()) return std::unexpected(args::invalid(key, command, core::json::invalid_type(*value, "a sequence of bytes")));
  std::vector<std::uint8_t> out;
  out.reserve(value->size());
  for (const auto& item : *value) {
    // Reads into a wider type first, so that 300 arrives as a number and is refused by value. What
    // does not fit that type, such as text, keeps the reader's own error. One bad item refuses the
    // whole array.
    auto byte = core::json::read<std::uint32_t>(item);
    if (!byte || *byte > 0xFF) {
      const std::string reason = byte ? core::json::invalid_value(fmt::format("integer `{}`", *byte), "u8") : byte.error();
      return std::unexpected(args::invalid(key, command, reason));
    }
    out.push_back(static_cast<std::uint8_t>(*byte));
  }
  return out;
}

// The shared gate for event names: a missing or mistyped name and one with forbidden characters
// both come back as errors about the "event" argument of `command`.
Result<std::string> event_name(const Json& args, std::string_view command) {
  auto name = args::required<std::string>(args, "event", command);
  if (!name) return name;
  if (auto valid = check_event_name(*name); !valid) return std::unexpected(args::invalid("event", command, valid.error()));
  return name;
}

Result<ListenTarget::Kind> target_kind(std::string_view text) {
  static constexpr std::pair<std::string_view, ListenTarget::Kind> kKinds[] = {
      {"Any", ListenTarget::Kind::any},
      {"AnyLabel", ListenTarget::Kind::any_label},
      {"Window", ListenTarget::Kind::window},
      {"Webview", ListenTarget::Kind::webview},
      {"WebviewWindow", ListenTarget::Kind::webview_window},
  };
  for (const auto& [name, kind] : kKinds) {
    if (name == text) return kind;
  }
  // Feeds the error text that lists the accepted kinds. A kind added to kKinds must be added here
  // too, or the message will leave it out.
  static constexpr std::string_view kNames[] = {"Any", "AnyLabel", "Window", "Webview", "WebviewWindow"};
  return std::unexpected(core::json::unknown_variant(text, kNames));
}

// A target as the page writes it: absent or null (every target), a label, or
// {kind, label} with the label required unless the kind is "Any".
Result<ListenTarget> read_target(const Json& args, std::string_view command) {
  const Json* value = args::find(args, "target");
  if (value == nullptr || value->is_null()) return ListenTarget{};
  // A bare string carries no kind, so it matches by label whatever sort of target bears it.
  if (value->is_string()) return ListenTarget{ListenTarget::Kind::any_label, value->get<std::string>()};
  if (!value->is_object()) {
    return std::unexpected(args::invalid("target", command, core::json::invalid_type(*value, "a label or a target")));
  }
  ListenTarget target;
  if (const Json* kind = args::find(*value, "kind"); kind != nullptr) {
    auto text = core::json::read<std::string>(*kind);
    if (!text) return std::unexpected(args::invalid("target", command, text.error()));
    auto parsed = target_kind(*text);
    if (!parsed) return std::unexpected(args::invalid("target", command, parsed.error()));
    target.kind = *parsed;
  }
  // Leaves before the label is read, so a label sent along with the kind "Any" is ignored and not
  // even checked for its type.
  if (target.kind == ListenTarget::Kind::any) return target;
  const Json* label = args::find(*value, "label");
  if (label == nullptr) return std::unexpected(args::invalid("target", command, core::json::missing_field("label")));
  auto text = core::json::read<std::string>(*label);
  if (!text) return std::unexpected(args::invalid("target", command, text.error()));
  target.label = std::move(*text);
  return target;
}

// ---------------------------------------------------------------- images

bool is_png(const Bytes& bytes) {
  static constexpr std::uint8_t kMagic[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // The length test must come first, since std::equal would read past the end of a buffer shorter
  // than the signature.
  return bytes.size() >= sizeof(kMagic) && std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin());
}

bool is_jpeg(const Bytes& bytes) { return bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF; }

// Callers pass 32-bit sides, so the 64-bit product cannot overflow. 8192 x 8192 is exactly the
// limit and passes; 8193 x 8192 is refused.
Result<> check_dimensions(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) return std::unexpected(std::string("an image needs a width and a height above 0"));
  if (width * height > kMaxImagePixels) {
    return std::unexpected(fmt::format("an image of {}x{} pixels is too large", width, height));
  }
  return {};
}

// Uses libpng's simplified interface in two steps: the first reads the header, the second decodes.
// The size check sits between them, so a header that claims a huge image is refused before memory
// for its pixels is taken.
Result<Icon> decode_png(const Bytes& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
    return std::unexpected(fmt::format("invalid PNG image: {}", image.message));
  }
  if (auto fits = check_dimensions(image.width, image.height); !fits) {
    // The first step succeeded, so libpng now holds read state that must be released on this early
    // way out.
    png_image_free(&image);
    return std::unexpected(fits.error());
  }
  // Must be set before PNG_IMAGE_SIZE, which computes the buffer size from it. Whatever the file's
  // own colour type, libpng then delivers four bytes a pixel, so a 10 x 10 image takes 400 bytes.
  image.format = PNG_FORMAT_RGBA;
  Icon out{image.width, image.height, Bytes(PNG_IMAGE_SIZE(image))};
  if (png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) == 0) {
    std::string message = fmt::format("invalid PNG image: {}", image.message);
    png_image_free(&image);
    return std::unexpected(std::move(message));
  }
  png_image_free(&image);
  return out;
}

// Ties libjpeg's error manager to the jump target and to what decode_jpeg reports afterwards. It
// lives in the caller's frame, so its contents survive the long jump.
struct JpegError {
  // Must stay the first member: jpeg_fail is handed a pointer to this part and casts it back to
  // the whole JpegError.
  jpeg_error_mgr manager{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};
  // Set when our own size check refuses the image. In that case libjpeg reported nothing and
  // `message` is empty, so decode_jpeg needs the flag and the two sides to word its error.
  bool too_large = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Replaces libjpeg's default error exit, which would end the process. The text is formatted before
// the jump, while the details of the error are still in `info`.
void jpeg_fail(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, error->message);
  std::longjmp(error->jump, 1);
}

// libjpeg reports errors by a long jump back here, so this frame holds
// nothing with a destructor: everything it fills belongs to the caller.
bool run_jpeg(jpeg_decompress_struct* info, JpegError* error, const Bytes* bytes, Icon* out) {
  // Comes before the first libjpeg call, as each of them may fail and jump here. The second
  // return, with a value other than 0, is the failure path.
  if (setjmp(error->jump) != 0) return false;
  jpeg_create_decompress(info);
  jpeg_mem_src(info, bytes->data(), static_cast<unsigned long>(bytes->size()));
  jpeg_read_header(info, TRUE);
  // Set after the header is read, because reading it fills in the default output settings, and
  // before decompression starts, because that fixes them. The RGBA form makes libjpeg write the
  // four bytes a pixel that Icon holds.
  info->out_color_space = JCS_EXT_RGBA;
  // Makes the output size known without starting to decode, so the limit is applied before the
  // pixel buffer is allocated.
  jpeg_calc_output_dimensions(info);
  if (!check_dimensions(info->output_width, info->output_height)) {
    error->too_large = true;
    error->width = info->output_width;
    error->height = info->output_height;
    return false;
  }
  jpeg_start_decompress(info);
  out->width = info->output_width;
  out->height = info->output_height;
  out->rgba.resize(static_cast<std::size_t>(out->width) * out->height * 4);
  const std::size_t stride = static_cast<std::size_t>(out->width) * 4;
  while (info->output_scanline < info->output_height) {
    // libjpeg advances output_scanline as it delivers rows, so the target row follows from it and
    // the loop needs no counter. For a width of 100 the stride is 400 and row 3 starts at byte
    // 1200.
    JSAMPROW row = out->rgba.data() + stride * info->output_scanline;
    jpeg_read_scanlines(info, &row, 1);
  }
  jpeg_finish_decompress(info);
  return true;
}

// Owns what run_jpeg fills and turns its yes or no into an image or an error text. The error hooks
// have to be in place before run_jpeg makes its first libjpeg call.
Result<Icon> decode_jpeg(const Bytes& bytes) {
  jpeg_decompress_struct info{};
  JpegError error;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_fail;
  error.manager.output_message = [](j_common_ptr) {};  // warnings are not printed
  Icon out;
  const bool done = run_jpeg(&info, &error, &bytes, &out);
  // Runs after success and failure alike, since a jump out of the decoder leaves libjpeg's own
  // memory allocated.
  jpeg_destroy_decompress(&info);
  if (done) return out;
  if (error.too_large) {
    return std::unexpected(fmt::format("an image of {}x{} pixels is too large", error.width, error.height));
  }
  return std::unexpected(fmt::format("invalid JPEG image: {}", error.message));
}

// Checks the size, then reads the file in one go. Each failure names the path, and the error_code
// overload keeps a missing file from throwing.
Result<Bytes> read_image_file(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return std::unexpected(fmt::format("failed to read image {}: {}", path, error.message()));
  if (size > kMaxImageFile) return std::unexpected(fmt::format("failed to read image {}: the file is too large", path));
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected(fmt::format("failed to read image {}: cannot open the file", path));
  Bytes bytes(static_cast<std::size_t>(size));
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Reaching the end early is accepted: the file may have become shorter since its size was taken,
  // and the resize below trims the buffer to the bytes that arrived.
  if (!file && !file.eof()) return std::unexpected(fmt::format("failed to read image {}: read error", path));
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  return bytes;
}

// Decoding may take a while: it runs on the blocking pool and answers from
// there.
void decode_later(const AppHandle& app, const Resolver& resolver, std::function<Result<Bytes>()> source) {
  // The table is looked up before queueing and captured as a shared pointer, so the job needs no
  // app handle and the table lives at least as long as the job.
  auto table = app.state<ResourceTable>();
  // `source` also runs on the pool, which keeps file reading off the calling thread. Of the paths
  // in the job, two reject and one resolves with the new resource id, so the page gets one answer.
  const bool queued = app.blocking().submit([table, resolver, source = std::move(source)] {
    auto bytes = source();
    if (!bytes) return resolver.reject(std::move(bytes.error()));
    auto image = decode_image(*bytes);
    if (!image) return resolver.reject(std::move(image.error()));
    resolver.resolve(table->add_image(std::move(*image)));
  });
  // A refused job will not run, so the answer has to be given here or the page would wait for
  // good.
  if (!queued) resolver.reject(std::string(kShuttingDown));
}

// The caller shares ownership of the image, so it stays valid even if another command closes the
// resource meanwhile.
Result<std::shared_ptr<const Icon>> image_of(const AppHandle& app, const Invoke& invoke, std::string_view command) {
  MELVRA_TRY(rid, args::required<std::uint32_t>(invoke.args_or_empty(), "rid", command));
  return app.state<ResourceTable>()->image(rid);
}

// ---------------------------------------------------------------- windows

Result<std::shared_ptr<Window>> target_window(const AppHandle& app, const Invoke& invoke, std::string_view command) {
  // Without a "label" argument the command acts on the window it was called from. With one it can
  // reach another window, and a label that matches none is an error.
  MELVRA_TRY(label, args::optional<std::string>(invoke.args_or_empty(), "label", command));
  auto window = app.window(label.value_or(invoke.window));
  if (!window) return std::unexpected(std::string(kWindowNotFound));
  return window;
}

// Returns a copy made under the lock, so the caller can read it after the lock is gone while other
// threads change the map.
std::optional<WindowDeclaration> declaration_of(const AppHandle& app, const std::string& label) {
  auto& core = app.core();
  std::lock_guard lock(core.windows_mutex);
  const auto found = core.window_declarations.find(label);
  if (found == core.window_declarations.end()) return std::nullopt;
  return found->second;
}

// Wraps a query whose value converts to JSON directly; an error passes through with its text
// unchanged.
template <typename T>
Result<Json> as_json(Result<T> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  return Json(*value);
}

// A query's outcome as JSON, through `convert`.
template <typename T, typename Convert>
Result<Json> as_json(Result<T> value, Convert convert) {
  if (!value) return std::unexpected(std::move(value.error()));
  return convert(*value);
}

// Queries answered by the window itself.
void add_window_queries(Family& family) {
  // `query` borrows the family only while commands are being added. The stored handler captures
  // the command name and the method by value, because it runs long after this function has
  // returned.
  const auto query = [&family](std::string command, auto method) {
    family.answer_now(command, [command, method](const AppHandle& app, const Invoke& invoke) -> Result<Json> {
      MELVRA_TRY(window, target_window(app, invoke, command));
      return method(*window);
    });
  };
  query("is_fullscreen", [](Window& w) { return as_json(w.is_fullscreen()); });
  query("is_minimized", [](Window& w) { return as_json(w.is_minimized()); });
  query("is_maximized", [](Window& w) { return as_json(w.is_maximized()); });
  query("is_focused", [](Window& w) { return as_json(w.is_focused()); });
  query("is_visible", [](Window& w) { return as_json(w.is_visible()); });
  query("is_always_on_top", [](Window& w) { return as_json(w.is_always_on_top()); });
  query("scale_factor", [](Window& w) { return as_json(w.scale_factor()); });
  query("title", [](Window& w) { return as_json(w.title()); });
  query("inner_size", [](Window& w) { return as_json(w.inner_size(), size_json); });
  query("outer_size", [](Window& w) { return as_json(w.outer_size(), size_json); });
  query("inner_position", [](Window& w) { return as_json(w.inner_position(), position_json); });
  query("outer_position", [](Window& w) { return as_json(w.outer_position(), position_json); });
  query("cursor_position", [](Window& w) { return as_json(w.cursor_position(), position_json); });
  query("theme", [](Window& w) {
    return as_json(w.theme(), [](std::optional<Theme> theme) {
      // No theme is reported as null and not as a guess, so the page can tell it from "light".
      if (!theme) return Json(nullptr);
      return Json(*theme == Theme::dark ? "dark" : "light");
    });
  });
  const auto one_monitor = [](const std::optional<Monitor>& monitor) { return monitor_json(monitor); };
  query("current_monitor", [one_monitor](Window& w) { return as_json(w.current_monitor(), one_monitor); });
  query("primary_monitor", [one_monitor](Window& w) { return as_json(w.primary_monitor(), one_monitor); });
  query("available_monitors", [](Window& w) {
    return as_json(w.available_monitors(), [](const std::vector<Monitor>& monitors) {
      Json out = Json::array();
      for (const auto& monitor : monitors) out.push_back(monitor_json(monitor));
      return out;
    });
  });
}

// What the window was declared with, and facts that need no engine.
void add_window_facts(Family& family) {
  // What the window was declared with: no granted command changes these.
  const auto declared = [&family](std::string command, bool WindowDeclaration::*flag) {
    family.answer_now(command, [command, flag](const AppHandle& app, const Invoke& invoke) -> Result<Json> {
      MELVRA_TRY(window, target_window(app, invoke, command));
      const auto declaration = declaration_of(app, window->label());
      // A window without a recorded declaration is answered with the default value that
      // WindowDeclaration gives the flag.
      return Json(declaration ? (*declaration).*flag : WindowDeclaration{}.*flag);
    });
  };
  declared("is_decorated", &WindowDeclaration::decorations);
  declared("is_resizable", &WindowDeclaration::resizable);
  declared("is_maximizable", &WindowDeclaration::maximizable);
  declared("is_minimizable", &WindowDeclaration::minimizable);
  declared("is_closable", &WindowDeclaration::closable);
  // Nothing can disable a window here: every window that exists is enabled.
  family.answer_now("is_enabled", [](const AppHandle& app, const Invoke& invoke) -> Result<Json> {
    MELVRA_TRY(window, target_window(app, invoke, "is_enabled"));
    return Json(true);
  });

  family.answer_now("monitor_from_point", [](const AppHandle& app, const Invoke& invoke) -> Result<Json> {
    // The coordinates are read before the window is looked up, so a bad argument is reported
    // first. The window serves here only as the way to the monitor list.
    const Json& given = invoke.args_or_empty();
    MELVRA_TRY(x, args::required<double>(given, "x", "monitor_from_point"));
    MELVRA_TRY(y, args::required<double>(given, "y", "monitor_from_point"));
    MELVRA_TRY(window, target_window(app, invoke, "monitor_from_point"));
    MELVRA_TRY(monitors, window->available_monitors());
    for (const auto& monitor : monitors) {
      const double left = monitor.position.x;
      const double top = monitor.position.y;
      // The left and top edges belong to the monitor, the right and bottom ones do not. With two
      // monitors 1920 wide at x 0 and x 1920, the point x 1920 lies on the second alone. If areas
      // overlap, as with mirrored screens, the first in the list wins.
      if (x >= left && x < left + monitor.size.width && y >= top && y < top + monitor.size.height) {
        return monitor_json(monitor);
      }
    }
    return Json(nullptr);
  });

  family.answer_now("get_all_windows", [](const AppHandle& app, const Invoke&) -> Result<Json> {
    Json labels = Json::array();
    for (const auto& window : app.windows()) labels.push_back(window->label());
    return labels;
  });
}

void add_window_actions(Family& family) {
  // Actions answer null once the window has carried them out.
  const auto action = [&family](std::string command, auto method) {
    family.answer_now(command, [command, method](const AppHandle& app, const Invoke& invoke) -> Result<Json> {
      MELVRA_TRY(window, target_window(app, invoke, command));
      MELVRA_DEBUG(kLogTarget, log::tag::win, "{} on {} from {}", command, window->label(), invoke.window);
      // A failed action leaves here with its error, so null reaches the page only after success.
      MELVRA_TRY_VOID(method(app, *window));
      return Json(nullptr);
    });
  };
  action("close", [](const AppHandle&, Window& w) { return w.close(); });
  action("hide", [](const AppHandle&, Window& w) { return w.hide(); });
  action("show", [](const AppHandle&, Window& w) { return w.show(); });
  action("set_focus", [](const AppHandle&, Window& w) { return w.set_focus(); });
  action("minimize", [](const AppHandle&, Window& w) { return w.minimize(); });
  action("maximize", [](const AppHandle&, Window& w) { return w.maximize(); });
  action("unmaximize", [](const AppHandle&, Window& w) { return w.unmaximize(); });
  action("toggle_maximize", [](const AppHandle&, Window& w) { return w.toggle_maximize(); });
  action("start_dragging", [](const AppHandle&, Window& w) { return w.start_dragging(); });
  // The double press on a drag area: only a window that may be maximised
  // and resized follows it.
  action("internal_toggle_maximize", [](const AppHandle& app, Window& w) -> Result<> {
    const auto declaration = declaration_of(app, w.label());
    // A window that may not follow the double press answers success and does nothing, since the
    // press is ordinary use and no mistake of the page. A window without a recorded declaration is
    // toggled.
    if (declaration && (!declaration->resizable || !declaration->maximizable)) return {};
    return w.toggle_maximize();
  });

  const auto flag_setter = [&family](std::string command, Result<> (Window::*method)(bool)) {
    family.answer_now(command, [command, method](const AppHandle& app, const Invoke& invoke) -> Result<Json> {
      // The value is checked before the window is looked up, so a call with a missing or mistyped
      // value changes nothing.
      MELVRA_TRY(value, args::required<bool>(invoke.args_or_empty(), "value", command));
      MELVRA_TRY(window, target_window(app, invoke, command));
      MELVRA_TRY_VOID(((*window).*method)(value));
      return Json(nullptr);
    });
  };
  flag_setter("set_fullscreen", &Window::set_fullscreen);
  flag_setter("set_always_on_top", &Window::set_always_on_top);

  family.answer_now("set_effects", [](const AppHandle& app, const Invoke& invoke) -> Result<Json> {
    MELVRA_TRY(value, args::required<Json>(invoke.args_or_empty(), "value", "set_effects"));
    // Only the outer shape is checked here; the contents of the map go on to the window as they
    // are. Null is let through as a value of its own.
    if (!value.is_null() && !value.is_object()) {
      return std::unexpected(args::invalid("value", "set_effects", core::json::invalid_type(value, "a map or null")));
    }
    MELVRA_TRY(window, target_window(app, invoke, "set_effects"));
    MELVRA_TRY_VOID(window->set_effects(std::move(value)));
    return Json(nullptr);
  });
}

void add_window_commands(Family& family) {
  add_window_queries(family);
  add_window_facts(family);
  add_window_actions(family);
}

// ---------------------------------------------------------------- web views

Result<std::shared_ptr<Webview>> target_webview(const AppHandle& app, const Invoke& invoke, std::string_view command) {
  // Without a "label" argument the command acts on the web view it came from. That default is the
  // invoke's web view and not its window, as the two carry separate labels.
  MELVRA_TRY(label, args::optional<std::string>(invoke.args_or_empty(), "label", command));
  const std::string wanted = label.value_or(invoke.webview);
  for (auto& view : app.webviews()) {
    if (view->label() == wanted) return view;
  }
  return std::unexpected(std::string(kWebviewNotFound));
}

void add_webview_commands(Family& family) {
  family.answer_now("get_all_webviews", [](const AppHandle& app, const Invoke&) -> Result<Json> {
    Json out = Json::array();
    for (const auto& view : app.webviews()) out.push_back({{"label", view->label()}, {"windowLabel", view->window_label()}});
    return out;
  });
  // A web view fills its window: it sits at the window's content origin and
  // has the window's inner size.
  family.answer_now("webview_position", [](const AppHandle& app, const Invoke& invoke) -> Result<Json> {
    // The view itself is not used; looking it up makes an unknown label fail here as it does for
    // the size.
    MELVRA_TRY(view, target_webview(app, invoke, "webview_position"));
    return position_json({});
  });
  family.answer_now("webview_size", [](const AppHandle& app, const Invoke& invoke) -> Result<Json> {
    MELVRA_TRY(view, target_webview(app, invoke, "webview_size"));
    // Goes from the view to its window by label, and the window may be gone by now, hence the
    // second check.
    auto window = app.window(view->window_label());
    if (!window) return std::unexpected(std::string(kWindowNotFound));
    MELVRA_TRY(size, window->inner_size());
    return size_json(size);
  });
  // The engines run without developer tools; the request is accepted and
  // changes nothing.
  family.answer_now("internal_toggle_devtools", [](const AppHandle&, const Invoke&) -> Result<Json> { return Json(nullptr); });
  family.answer_now("set_webview_zoom", [](const AppHandle& app, const Invoke& invoke) -> Result<Json> {
    MELVRA_TRY(value, args::required<double>(invoke.args_or_empty(), "value", "set_webview_zoom"));
    // Written as a negated comparison so that NaN is refused as well: a test for value <= 0 would
    // let it pass. This keeps the engine's rule that the factor is above 0.
    if (!(value > 0.0)) {
      return std::unexpected(
          args::invalid("value", "set_webview_zoom", fmt::format("the zoom factor must be above 0, got {}", value)));
    }
    MELVRA_TRY(view, target_webview(app, invoke, "set_webview_zoom"));
    MELVRA_TRY_VOID(view->set_zoom(value));
    return Json(nullptr);
  });
}

// ---------------------------------------------------------------- events

void add_event_commands(Family& family) {
  // Listening looks the table up with app.state, so it has to exist before the first command runs.
  // The app family asks for the same table, and both end up sharing one.
  family.plugin.setup = [](const AppHandle& app) -> Result<> {
    ensure_state<PageListeners>(app);
    return {};
  };
  // As a page's own emit: native listeners and every page hear it.
  family.answer_now("emit", [](const AppHandle& app, const Invoke& invoke) -> Result<Json> {
    MELVRA_TRY(name, event_name(invoke.args_or_empty(), "emit"));
    // The payload may be left out; listeners then receive null, the same as for an explicit null.
    const Json* payload = args::find(invoke.args_or_empty(), "payload");
    app.core().on_page_event(Event{std::move(name), payload != nullptr ? *payload : Json(nullptr), "*"});
    return Json(nullptr);
  });
  family.answer_now("emit_to", [](const AppHandle& app, const Invoke& invoke) -> Result<Json> {
    MELVRA_TRY(name, event_name(invoke.args_or_empty(), "emit_to"));
    // read_target takes an absent target to mean every target, which suits listening. Here the
    // page must name one, so absence is refused before that function is asked.
    if (args::find(invoke.args_or_empty(), "target") == nullptr)
      return std::unexpected(args::missing("target", "emit_to"));
    MELVRA_TRY(target, read_target(invoke.args_or_empty(), "emit_to"));
    const Json* payload = args::find(invoke.args_or_empty(), "payload");
    // The event carries just a label, so the kind is not passed on: "Window" and "Webview" with
    // the label main both send to "main". The kind "Any" becomes "*".
    std::string to = target.kind == ListenTarget::Kind::any ? "*" : target.label;
    app.core().on_page_event(Event{std::move(name), payload != nullptr ? *payload : Json(nullptr), std::move(to)});
    return Json(nullptr);
  });
  family.answer_now("listen", [](const AppHandle& app, const Invoke& invoke) -> Result<Json> {
    MELVRA_TRY(name, event_name(invoke.args_or_empty(), "listen"));
    MELVRA_TRY(target, read_target(invoke.args_or_empty(), "listen"));
    MELVRA_TRY(handler, args::required<std::uint64_t>(invoke.args_or_empty(), "handler", "listen"));
    // The web view is taken from the invoke and not from an argument, so a page registers
    // listeners under its own label. The returned id is what it later sends as "eventId" to
    // unlisten.
    const auto id = app.state<PageListeners>()->add({invoke.webview, std::move(name), std::move(target), handler});
    return Json(id);
  });
  family.answer_now("unlisten", [](const AppHandle& app, const Invoke& invoke) -> Result<Json> {
    MELVRA_TRY(name, event_name(invoke.args_or_empty(), "unlisten"));
    MELVRA_TRY(id, args::required<std::uint64_t>(invoke.args_or_empty(), "eventId", "unlisten"));
    // Unlistening twice is harmless: the page hears nothing more either way.
    (void)app.state<PageListeners>()->remove(invoke.webview, name, id);
    return Json(nullptr);
  });
}

// ---------------------------------------------------------------- app

void add_app_commands(Family& family) {
  family.plugin.setup = [](const AppHandle& app) -> Result<> {
    ensure_state<PageListeners>(app);
    return {};
  };
  family.answer_now("version", [](const AppHandle& app, const Invoke&) -> Result<Json> { return Json(app.context().version); });
  family.answer_now("name", [](const AppHandle& app, const Invoke&) -> Result<Json> { return Json(app.context().product_name); });
  family.answer_now("identifier", [](const AppHandle& app, const Invoke&) -> Result<Json> {
    return Json(app.context().identifier);
  });
  family.answer_now("framework_version", [](const AppHandle&, const Invoke&) -> Result<Json> {
    return Json(std::string(kFrameworkVersion));
  });
  // The program runs from wherever it was unpacked or built; no package
  // format is known at run time, so none is claimed.
  family.answer_now("bundle_type", [](const AppHandle&, const Invoke&) -> Result<Json> { return Json(nullptr); });

  // Builds the entry for adding and for removing alike. Removal finds an entry by equality, so
  // both must fill the fields in the same way, including the default target.
  const auto registration = [](const Invoke& invoke, std::string_view command) -> Result<PageListeners::Registration> {
    MELVRA_TRY(name, event_name(invoke.args_or_empty(), command));
    MELVRA_TRY(handler, args::required<std::uint64_t>(invoke.args_or_empty(), "handler", command));
    return PageListeners::Registration{invoke.webview, std::move(name), {}, handler};
  };
  family.answer_now("register_listener", [registration](const AppHandle& app, const Invoke& invoke) -> Result<Json> {
    MELVRA_TRY(entry, registration(invoke, "register_listener"));
    app.state<PageListeners>()->add_app_listener(std::move(entry));
    return Json(nullptr);
  });
  family.answer_now("remove_listener", [registration](const AppHandle& app, const Invoke& invoke) -> Result<Json> {
    MELVRA_TRY(entry, registration(invoke, "remove_listener"));
    (void)app.state<PageListeners>()->remove_app_listener(entry);
    return Json(nullptr);
  });
}

// ---------------------------------------------------------------- image and resources

void add_image_commands(Family& family) {
  family.plugin.setup = [](const AppHandle& app) -> Result<> {
    ensure_state<ResourceTable>(app);
    return {};
  };
  family.answer_now("new", [](const AppHandle& app, const Invoke& invoke) -> Result<Json> {
    const Json& given = invoke.args_or_empty();
    MELVRA_TRY(rgba, read_bytes(given, "rgba", "new"));
    MELVRA_TRY(width, args::required<std::uint32_t>(given, "width", "new"));
    MELVRA_TRY(height, args::required<std::uint32_t>(given, "height", "new"));
    MELVRA_TRY_VOID(check_dimensions(width, height));
    const std::uint64_t expected = std::uint64_t{width} * height * 4;
    // The buffer must match the sides exactly: 2 x 2 pixels need 16 bytes, and 15 or 17 are
    // refused. Widening to 64 bits before multiplying keeps the expected size from wrapping.
    if (rgba.size() != expected) {
      return std::unexpected(args::invalid(
          "rgba", "new",
          fmt::format("expected {} bytes for a {}x{} RGBA image, got {}", expected, width, height, rgba.size())));
    }
    return Json(app.state<ResourceTable>()->add_image(Icon{width, height, std::move(rgba)}));
  });
  family.answer_later("from_bytes", [](const AppHandle& app, Invoke& invoke) {
    // The arguments are read before queueing, since the handler holds the invoke by reference and
    // the job runs later. The job gets its own bytes and a copy of the resolver.
    auto bytes = read_bytes(invoke.args_or_empty(), "bytes", "from_bytes");
    if (!bytes) return invoke.resolver.reject(std::move(bytes.error()));
    decode_later(app, invoke.resolver, [bytes = std::move(*bytes)]() -> Result<Bytes> { return bytes; });
  });
  family.answer_later("from_path", [](const AppHandle& app, Invoke& invoke) {
    // A missing path is rejected at once. Whether the file exists and can be read comes out on the
    // pool.
    auto path = args::required<std::string>(invoke.args_or_empty(), "path", "from_path");
    if (!path) return invoke.resolver.reject(std::move(path.error()));
    decode_later(app, invoke.resolver, [path = std::move(*path)] { return read_image_file(path); });
  });
  family.answer_now("rgba", [](const AppHandle& app, const Invoke& invoke) -> Result<Json> {
    MELVRA_TRY(image, image_of(app, invoke, "rgba"));
    return Json(image->rgba);
  });
  family.answer_now("size", [](const AppHandle& app, const Invoke& invoke) -> Result<Json> {
    MELVRA_TRY(image, image_of(app, invoke, "size"));
    return size_json({image->width, image->height});
  });
}

void add_resource_commands(Family& family) {
  // The image family creates the same table in its setup. Sharing it is what lets "close" here
  // release an image that was made there.
  family.plugin.setup = [](const AppHandle& app) -> Result<> {
    ensure_state<ResourceTable>(app);
    return {};
  };
  family.answer_now("close", [](const AppHandle& app, const Invoke& invoke) -> Result<Json> {
    MELVRA_TRY(rid, args::required<std::uint32_t>(invoke.args_or_empty(), "rid", "close"));
    if (auto closed = app.state<ResourceTable>()->close(rid); !closed)
      return std::unexpected(std::move(closed.error()));
    return Json(nullptr);
  });
}

// ---------------------------------------------------------------- paths

Result<std::string> path_argument(const Invoke& invoke, std::string_view command) {
  return args::required<std::string>(invoke.args_or_empty(), "path", command);
}

void add_path_commands(Family& family) {
  family.answer_now("basename", [](const AppHandle&, const Invoke& invoke) -> Result<Json> {
    MELVRA_TRY(path, path_argument(invoke, "basename"));
    MELVRA_TRY(ext, args::optional<std::string>(invoke.args_or_empty(), "ext", "basename"));
    // The view points into `ext`, which lives until the handler returns, and path_basename hands
    // back its own string.
    return as_json(path_basename(path, ext ? std::optional<std::string_view>(*ext) : std::nullopt));
  });
  family.answer_now("dirname", [](const AppHandle&, const Invoke& invoke) -> Result<Json> {
    MELVRA_TRY(path, path_argument(invoke, "dirname"));
    return as_json(path_dirname(path));
  });
  family.answer_now("extname", [](const AppHandle&, const Invoke& invoke) -> Result<Json> {
    MELVRA_TRY(path, path_argument(invoke, "extname"));
    return as_json(path_extname(path));
  });
  family.answer_now("is_absolute", [](const AppHandle&, const Invoke& invoke) -> Result<Json> {
    MELVRA_TRY(path, path_argument(invoke, "is_absolute"));
    return Json(path_is_absolute(path));
  });
  family.answer_now("normalize", [](const AppHandle&, const Invoke& invoke) -> Result<Json> {
    MELVRA_TRY(path, path_argument(invoke, "normalize"));
    return Json(normalize_path(path));
  });
  family.answer_now("join", [](const AppHandle&, const Invoke& invoke) -> Result<Json> {
    MELVRA_TRY(paths, args::required<std::vector<std::string>>(invoke.args_or_empty(), "paths", "join"));
    return Json(join_paths(paths));
  });
  family.answer_now("resolve", [](const AppHandle&, const Invoke& invoke) -> Result<Json> {
    MELVRA_TRY(paths, args::required<std::vector<std::string>>(invoke.args_or_empty(), "paths", "resolve"));
    std::error_code error;
    const auto cwd = std::filesystem::current_path(error);
    if (error) return std::unexpected(fmt::format("failed to read the current folder: {}", error.message()));
    // The current folder is read on each call and not kept, so the answer follows a change of it.
    // The error_code form turns a deleted folder into an error for the page and not an exception.
    return Json(resolve_paths(paths, cwd.string()));
  });
  family.answer_now("resolve_directory", [](const AppHandle& app, const Invoke& invoke) -> Result<Json> {
    MELVRA_TRY(code, args::required<std::int64_t>(invoke.args_or_empty(), "directory", "resolve_directory"));
    MELVRA_TRY(path, args::optional<std::string>(invoke.args_or_empty(), "path", "resolve_directory"));
    // Checked before narrowing, because a large code could otherwise turn into a valid one:
    // 4294967297 cut to 32 bits is 1, the code for audio. The text matches the one base_directory
    // uses for unknown codes.
    if (!std::in_range<int>(code)) return std::unexpected(fmt::format("unknown base directory {}", code));
    MELVRA_TRY(base, base_directory(app, static_cast<int>(code)));
    // Without a path the folder goes out as it was found. With one, both are joined and
    // normalized, so "/d" and "/a//b" give "/d/a/b".
    if (!path || path->empty()) return Json(base.string());
    return Json(join_paths({base.string(), *path}));
  });
}

}  // namespace

// ---------------------------------------------------------------- public parts

ResourceTable::Id ResourceTable::add_image(Icon image) {
  // The shared object is made before the lock is taken, which keeps the allocation out of the
  // locked part.
  auto kept = std::make_shared<const Icon>(std::move(image));
  std::lock_guard lock(mutex_);
  // Ids come from a counter and not from the number of images held, so after id 1 is closed the
  // next image does not take over id 1 and a stale id is not mistaken for it.
  const Id id = next_++;
  images_.emplace(id, std::move(kept));
  return id;
}

Result<std::shared_ptr<const Icon>> ResourceTable::image(Id id) const {
  std::lock_guard lock(mutex_);
  const auto found = images_.find(id);
  if (found == images_.end()) return std::unexpected(fmt::format("resource id {} not found", id));
  return found->second;
}

// Drops the table's share of the image; a command still holding it from image() can finish.
// Closing the same id again is an error, unlike removing a listener twice.
Result<> ResourceTable::close(Id id) {
  std::lock_guard lock(mutex_);
  if (images_.erase(id) == 0) return std::unexpected(fmt::format("resource id {} not found", id));
  return {};
}

std::size_t ResourceTable::size() const {
  std::lock_guard lock(mutex_);
  return images_.size();
}

// The id is given out and the entry stored under one lock, so two pages listening at the same time
// get different ids.
std::uint64_t PageListeners::add(Registration registration) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_++;
  listeners_.emplace(id, std::move(registration));
  return id;
}

bool PageListeners::remove(const std::string& webview, const std::string& event, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto found = listeners_.find(id);
  // A page removes only its own listeners.
  if (found == listeners_.end() || found->second.webview != webview || found->second.event != event) return false;
  listeners_.erase(found);
  return true;
}

// Hands out a copy, so a caller can walk it without holding the lock while pages add or remove
// listeners. Later changes do not show in a copy already taken.
std::map<std::uint64_t, PageListeners::Registration> PageListeners::listeners() const {
  std::lock_guard lock(mutex_);
  return listeners_;
}

void PageListeners::add_app_listener(Registration registration) {
  std::lock_guard lock(mutex_);
  app_listeners_.push_back(std::move(registration));
}

bool PageListeners::remove_app_listener(const Registration& registration) {
  std::lock_guard lock(mutex_);
  // Removes the first equal entry and leaves others. Adding does not look for duplicates, so a
  // listener registered twice has to be removed twice.
  const auto found = std::ranges::find(app_listeners_, registration);
  if (found == app_listeners_.end()) return false;
  app_listeners_.erase(found);
  return true;
}

std::vector<PageListeners::Registration> PageListeners::app_listeners() const {
  std::lock_guard lock(mutex_);
  return app_listeners_;
}

// Compares character ranges directly, so the result does not depend on the locale and letters
// outside ASCII are refused. "file:open/1" passes; "file open" and the empty name do not.
Result<> check_event_name(std::string_view name) {
  const auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  };
  if (name.empty() || !std::ranges::all_of(name, allowed)) {
    return std::unexpected(fmt::format(
        "invalid event name `{}`: only letters, digits and the characters `-`, `/`, `:` and `_` are allowed", name));
  }
  return {};
}

// Chooses the decoder by the leading bytes and not by a file name, so a PNG named photo.jpg still
// decodes.
Result<Icon> decode_image(const Bytes& bytes) {
  if (is_png(bytes)) return decode_png(bytes);
  if (is_jpeg(bytes)) return decode_jpeg(bytes);
  return std::unexpected(std::string("unsupported image format: expected PNG or JPEG"));
}

// Builds each family as a local object, lets its function fill it, and returns the plugins. Setup
// hooks and handlers are only stored here; they run later, with the app handle they are given.
std::vector<Plugin> core_command_families() {
  Family app("app");
  add_app_commands(app);
  Family event("event");
  add_event_commands(event);
  Family image("image");
  add_image_commands(image);
  Family path("path");
  add_path_commands(path);
  Family resources("resources");
  add_resource_commands(resources);
  Family window("window");
  add_window_commands(window);
  Family webview("webview");
  add_webview_commands(webview);

  std::vector<Plugin> families;
  // Goes over pointers because the elements of an initializer list are const: a list of plugins
  // could only be copied, while this way they are moved out.
  for (Family* family : {&app, &event, &image, &path, &resources, &window, &webview}) {
    families.push_back(std::move(family->plugin));
  }
  return families;
}

}  // namespace melvra::fw
