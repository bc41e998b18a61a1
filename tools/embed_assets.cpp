// pebblet_embed: compiles the page's files into the host.
//
//   pebblet_embed OUTPUT.cpp INPUT_DIR...
//
// Walks every input directory (the Vite output first, then public/; when two directories hold the
// same path the earlier one wins), Brotli-compresses each file and writes a C++ source that
// defines embedded_assets() from platform/assets.hpp, sorted by URL path so that lookups can
// use binary search. The same input always gives the same output bytes: nothing about the
// machine, the time or the directory names is written.

#include <brotli/encode.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Brotli's densest setting; compression runs once per build, decompression is cheap either way.
constexpr int kQuality = BROTLI_MAX_QUALITY;
constexpr int kWindowBits = 22;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string_view content_type(const fs::path& file) {
  static const std::map<std::string, std::string_view, std::less<>> kTypes = {
      {".html", "text/html"},        {".htm", "text/html"},
      {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"},
      {".map", "application/json"},  {".wasm", "application/wasm"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".webp", "image/webp"},
      {".gif", "image/gif"},         {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},      {".vrm", "model/gltf-binary"},
      {".glb", "model/gltf-binary"}, {".fbx", "application/octet-stream"},
      {".woff2", "font/woff2"},      {".woff", "font/woff"},
      {".ttf", "font/ttf"},          {".txt", "text/plain"},
      {".wav", "audio/wav"},         {".mp3", "audio/mpeg"},
  };
  const auto it = kTypes.find(lower(file.extension().string()));
  return it == kTypes.end() ? std::string_view{"application/octet-stream"} : it->second;
}

bool is_text_type(std::string_view mime) {
  return mime.starts_with("text/") || mime == "application/json" || mime == "image/svg+xml";
}

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Failure("cannot open " + file.string());
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw Failure("cannot read " + file.string());
  return bytes;
}

std::string compress(const std::string& input, std::string_view mime, const fs::path& file) {
  std::size_t out_size = BrotliEncoderMaxCompressedSize(input.size());
  if (out_size == 0) throw Failure("file too large to compress: " + file.string());
  std::string out(out_size, '\0');
  const BrotliEncoderMode mode = is_text_type(mime) ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC;
  if (!BrotliEncoderCompress(kQuality, kWindowBits, mode, input.size(),
                             reinterpret_cast<const std::uint8_t*>(input.data()), &out_size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw Failure("Brotli compression failed for " + file.string());
  }
  out.resize(out_size);
  return out;
}

// A file or folder name that starts with "." (.gitkeep, editor files) is not part of the page.
bool is_hidden(const fs::path& relative) {
  return std::any_of(relative.begin(), relative.end(), [](const fs::path& part) {
    const std::string name = part.string();
    return !name.empty() && name.front() == '.';
  });
}

// URL path -> file that provides it; std::map keeps byte order, which is the order that
// find_asset's binary search uses (std::string_view compares as unsigned char).
std::map<std::string, fs::path> collect(const std::vector<fs::path>& roots) {
  std::map<std::string, fs::path> files;
  for (const fs::path& root : roots) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) throw Failure("not a directory: " + root.string());
    fs::recursive_directory_iterator it(root, ec), end;
    if (ec) throw Failure("cannot list " + root.string() + ": " + ec.message());
    for (; it != end; it.increment(ec)) {
      if (ec) throw Failure("cannot list " + root.string() + ": " + ec.message());
      const fs::path relative = it->path().lexically_relative(root);
      if (is_hidden(relative)) {
        if (it->is_directory(ec)) it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file(ec)) continue;
      files.try_emplace("/" + relative.generic_string(), it->path());
    }
  }
  return files;
}

// A C++ string literal for bytes. Octal escapes of fixed width cannot run into the next
// character, and string literals compile far faster than brace lists of numbers.
void write_literal(std::ostream& out, std::string_view bytes, bool wrap) {
  constexpr std::size_t kPerLine = 40;
  out << '"';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (wrap && i != 0 && i % kPerLine == 0) out << "\"\n    \"";
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (!wrap && c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
    } else {
      const char digits[] = {'\\', static_cast<char>('0' + (c >> 6)),
                             static_cast<char>('0' + ((c >> 3) & 7)),
                             static_cast<char>('0' + (c & 7))};
      out.write(digits, sizeof digits);
    }
  }
  out << '"';
}

struct PackedFile {
  std::string url_path;
  std::string_view mime;
  std::string data;  // Brotli stream
  std::size_t original_size;
};

// Quality 11 takes about a second per megabyte, so the files are compressed in parallel.
std::vector<PackedFile> pack(const std::map<std::string, fs::path>& files) {
  std::vector<std::future<PackedFile>> jobs;
  for (const auto& [url_path, file] : files) {
    jobs.push_back(std::async(std::launch::async, [url = url_path, path = file] {
      const std::string original = read_all(path);
      const std::string_view mime = content_type(path);
      return PackedFile{url, mime, compress(original, mime, path), original.size()};
    }));
  }
  std::vector<PackedFile> packed;
  for (auto& job : jobs) packed.push_back(job.get());
  return packed;
}

std::string generate(const std::vector<PackedFile>& files) {
  std::ostringstream out;
  out << "// Generated by pebblet_embed. Do not edit: it is rewritten on every page build.\n"
         "#include <span>\n\n"
         "#include \"platform/assets.hpp\"\n\n"
         "// The page's files are long string literals, beyond the length C++ promises to "
         "accept.\n"
         "#pragma GCC diagnostic ignored \"-Woverlength-strings\"\n\n"
         "namespace pebblet {\n";
  if (files.empty()) {
    out << "\nstd::span<const EmbeddedAsset> embedded_assets() { return {}; }\n\n"
           "}  // namespace pebblet\n";
    return out.str();
  }

  out << "namespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    // One extra element for the literal's terminating NUL, which is not part of the data.
    out << "constexpr unsigned char kAsset" << i << '[' << files[i].data.size() + 1 << "] =\n    ";
    write_literal(out, files[i].data, true);
    out << ";\n\n";
  }
  out << "constexpr EmbeddedAsset kAssets[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "    {";
    write_literal(out, files[i].url_path, false);
    out << ", ";
    write_literal(out, files[i].mime, false);
    out << ", kAsset" << i << ", " << files[i].data.size() << ", " << files[i].original_size
        << "},\n";
  }
  out << "};\n\n}  // namespace\n\n"
         "std::span<const EmbeddedAsset> embedded_assets() { return kAssets; }\n\n"
         "}  // namespace pebblet\n";
  return out.str();
}

// Writes next to the target and renames, so that a failed run never leaves a half-written
// source for the next build to compile.
void write_file(const fs::path& target, const std::string& content) {
  fs::path tmp = target;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw Failure("cannot create " + tmp.string());
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
      throw Failure("cannot write " + tmp.string());
    }
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw Failure("cannot replace " + target.string() + ": " + ec.message());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: pebblet_embed OUTPUT.cpp INPUT_DIR...\n"
                 "  Compresses every file under the input directories (the first directory wins\n"
                 "  when two hold the same path) into a C++ source defining embedded_assets().\n";
    return 2;
  }
  try {
    const fs::path output = argv[1];
    std::vector<fs::path> roots(argv + 2, argv + argc);
    const auto files = collect(roots);
    if (files.find("/index.html") == files.end()) {
      std::cerr << "pebblet_embed: warning: no index.html in the input directories\n";
    }
    if (output.has_parent_path()) fs::create_directories(output.parent_path());
    write_file(output, generate(pack(files)));
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "pebblet_embed: " << e.what() << '\n';
    return 1;
  }
}
