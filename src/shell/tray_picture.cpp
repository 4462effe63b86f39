/*
 * Turns the embedded tray PNG into tight RGBA rows and writes badge pictures back out as PNG files
 * in a private folder. tray_picture_folder picks the folder, trying the runtime directory first
 * and falling back to the data directory. write_tray_picture encodes an image and replaces the
 * badge's file through a directory descriptor opened without following links, so the folder is
 * opened afresh on every write.
 */
#include "shell/tray_picture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "vorlix/durable_file.h"
#include "vorlix/errors.h"

namespace vorlix::shell {

extern const std::uint8_t kTrayPng[];
extern const std::size_t kTrayPngSize;

namespace {

constexpr std::string_view kProgramFolder = "app.vorlix.fichiers";

std::unexpected<std::string> os_failure() { return std::unexpected(os_error_text(errno)); }

// `folder` created 0700 when missing; an existing one must be a directory
// owned by us (a link is refused, never followed) and is set to 0700.
std::expected<void, std::string> make_owned_private_folder(const std::filesystem::path& folder) {
  // EEXIST is accepted so that an existing folder goes on to the checks below; any other mkdir
  // failure ends here with errno's text.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return os_failure();
  // O_NOFOLLOW makes open fail when the last component is a symbolic link, so the fstat below sees
  // the folder itself, never a link's target.
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return os_failure();
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return os_failure();
  // A non-directory or a folder owned by another effective user is reported with EPERM's text
  // rather than a specific reason.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::unexpected(os_error_text(EPERM));
  // All permission bits, setuid, setgid and sticky included, are compared; fchmod runs only when
  // they differ from 0700, so an already private folder is left as it is.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) return os_failure();
  return {};
}

// An embedded picture that cannot be decoded ends the process here, so decode_tray_png hands its
// callers no error to handle.
[[noreturn]] void invalid_tray_png() {
  std::fputs("tray.png invalide\n", stderr);
  std::abort();
}

struct PixbufUnref {
  void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufUnref>;

std::expected<std::string, std::string> encode_png(const app::TrayImage& image) {
  // Wraps the pixels without copying them: 8-bit RGB with alpha and a stride of width*4, the tight
  // layout decode_tray_png produces. No destroy function is given, so `image` must outlive the
  // pixbuf, as it does within this function.
  Pixbuf pixbuf(gdk_pixbuf_new_from_data(const_cast<guint8*>(image.pixels.data()), GDK_COLORSPACE_RGB, TRUE, 8,
                                         static_cast<int>(image.width), static_cast<int>(image.height),
                                         static_cast<int>(image.width) * 4, nullptr, nullptr));
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (!pixbuf || !gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "png", &error, nullptr)) {
    // When the pixbuf itself could not be made, the save is never called and `error` stays null,
    // hence the fixed fallback text.
    std::string text = error != nullptr ? error->message : "encodage png impossible";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(text);
  }
  // Copied into a std::string so that the GLib buffer can be freed here.
  std::string bytes(buffer, size);
  g_free(buffer);
  return bytes;
}

}  // namespace

app::TrayImage decode_tray_png() {
  GInputStream* stream = g_memory_input_stream_new_from_data(kTrayPng, static_cast<gssize>(kTrayPngSize), nullptr);
  Pixbuf decoded(gdk_pixbuf_new_from_stream(stream, nullptr, nullptr));
  g_object_unref(stream);
  if (!decoded || gdk_pixbuf_get_bits_per_sample(decoded.get()) != 8 ||
      gdk_pixbuf_get_colorspace(decoded.get()) != GDK_COLORSPACE_RGB) {
    invalid_tray_png();
  }
  // gdk_pixbuf_add_alpha returns a new pixbuf; reset drops the original and holds the result,
  // which is null on failure and is caught by the next line.
  if (!gdk_pixbuf_get_has_alpha(decoded.get())) decoded.reset(gdk_pixbuf_add_alpha(decoded.get(), FALSE, 0, 0, 0));
  if (!decoded) invalid_tray_png();
  const int width = gdk_pixbuf_get_width(decoded.get());
  const int height = gdk_pixbuf_get_height(decoded.get());
  const int stride = gdk_pixbuf_get_rowstride(decoded.get());
  const guint8* rows = gdk_pixbuf_read_pixels(decoded.get());
  app::TrayImage image{{}, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  // Each output row is width*4 bytes, while the source stride may carry padding, so rows are
  // copied one by one: a width of 22 gives 88 bytes per row even with a stride of 96.
  const auto row_bytes = static_cast<std::size_t>(width) * 4;
  image.pixels.reserve(row_bytes * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    const guint8* row = rows + static_cast<std::ptrdiff_t>(y) * stride;
    image.pixels.insert(image.pixels.end(), row, row + row_bytes);
  }
  return image;
}

std::expected<std::filesystem::path, std::string> tray_picture_folder(const std::filesystem::path& data_dir) {
  std::optional<std::filesystem::path> runtime_dir;
  // Only an absolute XDG_RUNTIME_DIR counts; an unset, empty or relative value goes straight to
  // the data folder.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    runtime_dir = runtime;
  }
  return tray_picture_folder_in(runtime_dir, data_dir);
}

std::expected<std::filesystem::path, std::string> tray_picture_folder_in(
    const std::optional<std::filesystem::path>& runtime_dir, const std::filesystem::path& data_dir) {
  if (runtime_dir) {
    std::filesystem::path folder = *runtime_dir / kProgramFolder;
    // A runtime folder that fails its checks is not reported: the data-folder fallback decides the
    // result, and its error is the one answered.
    if (make_owned_private_folder(folder)) return folder;
  }
  std::filesystem::path folder = data_dir / "tray";
  if (auto made = make_owned_private_folder(folder); !made) return std::unexpected(made.error());
  return folder;
}

std::string tray_picture_name(app::TrayBadge badge) {
  // None, and any value outside the listed badges, falls through to "tray-none.png".
  switch (badge) {
    case app::TrayBadge::Dot: return "tray-dot.png";
    case app::TrayBadge::Pause: return "tray-pause.png";
    case app::TrayBadge::Alert: return "tray-alert.png";
    case app::TrayBadge::None: break;
  }
  return "tray-none.png";
}

std::expected<std::filesystem::path, std::string> write_tray_picture(const std::filesystem::path& folder,
                                                                      app::TrayBadge badge,
                                                                      const app::TrayImage& image) {
  auto png = encode_png(image);
  if (!png) return std::unexpected(png.error());
  // Reopened here with O_NOFOLLOW, so that the file is written relative to this descriptor and not
  // to a path that could change between calls.
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return os_failure();
  const std::string name = tray_picture_name(badge);
  if (auto written = replace_file_atomically(dir.get(), name, *png, 0600); !written) {
    return std::unexpected(written.error().text());
  }
  return folder / name;
}

}  // namespace vorlix::shell
