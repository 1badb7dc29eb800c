/*
 * Lists, unpacks and checks .tar.gz archives. `list` decompresses with zlib and walks the tar
 * headers itself, adding up the unpacked size as it goes, and asks the tar program only when a
 * header cannot be read; `extract` leaves the writing to tar. Two checks then look at the tree on
 * disk: unlisted_entry holds it against the members `list` gave, foreign_entry judges it by
 * itself. So listing comes first, extraction second and the checks last.
 */
#include "archive.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <system_error>
#include <utility>

#include "error.h"
#include "files.h"
#include "http/client.h"
#include "process.h"
#include "text.h"

namespace parlowen::archive {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::uint64_t kEntryBytes = 4096;
// The most an extended header or a long name may hold.
constexpr std::uint64_t kMetaMaxBytes = 1 << 20;

// tar's standard error on one line: its "tar: " prefixes and closing summary dropped, the
// lines joined with "; ".
std::string refusal_text(std::string_view err) {
  std::string out;
  while (!err.empty()) {
    const auto nl = err.find('\n');
    auto line = err.substr(0, nl);
    err.remove_prefix(nl == std::string_view::npos ? err.size() : nl + 1);
    if (line.starts_with("tar: ")) line.remove_prefix(5);
    // "tar: a: Cannot open" followed by tar's closing summary thus ends as "tar refused it: a:
    // Cannot open".
    if (line.empty() || line.starts_with("Exiting with failure status")) continue;
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out.empty() ? std::string("tar refused it") : "tar refused it: " + out;
}

std::expected<std::string, Failure> run_tar(std::vector<std::string> args) {
  process::Command command("tar", std::move(args));
  // tar ends with the program; its gzip then meets a closed pipe and ends too.
  command.kill_with_parent = true;
  auto ran = process::run(std::move(command));
  if (!ran) {
    const auto& e = ran.error();
    // The first value is false when the run itself failed, and true below, where tar ran and ended
    // with a failure.
    return std::unexpected(Failure{false, e.io() ? e.io()->display() : e.display()});
  }
  if (!ran->status.success()) return std::unexpected(Failure{true, refusal_text(text::utf8_lossy(ran->stderr_text))});
  return std::move(ran->stdout_text);
}

// Compared part by part, so "/a/bc" is not inside "/a/b"; the root itself counts as inside.
// Nothing is resolved here, so both paths must come in canonical form.
bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// The tar stream of a .tar.gz, as gzip -d gives it to tar: every gzip member in turn.
class Gunzip {
 public:
  explicit Gunzip(const fs::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)), in_(1 << 16) {
    if (!fd_) {
      error_ = std::error_code(errno, std::system_category()).message();
      return;
    }
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer around the data.
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) {
      error_ = "cannot start decompressing it";
      return;
    }
    started_ = true;
  }
  ~Gunzip() {
    if (started_) inflateEnd(&z_);
  }
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Up to `n` bytes into `out`, fewer only at the stream's end.
  std::expected<std::size_t, std::string> read(unsigned char* out, std::size_t n) {
    if (!error_.empty()) return std::unexpected(error_);
    std::size_t got = 0;
    // Runs on across refills and the ends of gzip members, so a tar header split between two
    // members still arrives whole.
    while (got < n) {
      if (z_.avail_in == 0 && !eof_) {
        const auto r = ::read(fd_.get(), in_.data(), in_.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::unexpected(std::error_code(errno, std::system_category()).message());
        if (r == 0) eof_ = true;
        z_.next_in = in_.data();
        z_.avail_in = static_cast<uInt>(r);
      }
      // Whether the file's end is a proper one depends on this flag: after a finished member the
      // stream is over, in the middle of one the data was cut short.
      if (member_ended_) {
        if (z_.avail_in == 0 && eof_) break;
        inflateReset(&z_);
        member_ended_ = false;
      }
      if (z_.avail_in == 0 && eof_) return std::unexpected(std::string("its compressed data ends early"));
      z_.next_out = out + got;
      z_.avail_out = static_cast<uInt>(n - got);
      // Z_BUF_ERROR with all input used up only says that inflate needs more, so the loop refills;
      // other codes besides Z_OK and Z_STREAM_END count as damage.
      const int rc = inflate(&z_, Z_NO_FLUSH);
      got = n - z_.avail_out;
      if (rc == Z_STREAM_END) {
        member_ended_ = true;
      } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && z_.avail_in == 0)) {
        return std::unexpected(std::string("its compressed data is damaged (") + (z_.msg ? z_.msg : "zlib") + ")");
      }
    }
    return got;
  }

 private:
  files::Fd fd_;
  z_stream z_{};
  std::vector<unsigned char> in_;
  std::string error_;
  bool started_ = false;
  bool eof_ = false;
  bool member_ended_ = false;
};

using Header = std::array<unsigned char, kBlock>;

// The view points into `h` and must not outlive it. A field filled to its last byte has no NUL, so
// the search ends at `len`.
std::string_view field(const Header& h, std::size_t at, std::size_t len) {
  const auto* p = reinterpret_cast<const char*>(h.data()) + at;
  return {p, static_cast<std::size_t>(std::find(p, p + len, '\0') - p)};
}

// A numeric field as tar reads it: leading blanks, octal digits, then the field's end, a NUL
// or a blank. Base-256 and other forms are not taken.
std::optional<std::uint64_t> octal(const Header& h, std::size_t at, std::size_t len) {
  std::size_t i = at;
  const std::size_t end = at + len;
  while (i < end && h[i] == ' ') ++i;
  std::uint64_t value = 0;
  const std::size_t first = i;
  for (; i < end && h[i] >= '0' && h[i] <= '7'; ++i) {
    // One more digit shifts the value up by three bits, so it overflows when one of the top three
    // is already set.
    if (value >> 61) return std::nullopt;
    value = value * 8 + (h[i] - '0');
  }
  if (i == first || (i < end && h[i] != '\0' && h[i] != ' ')) return std::nullopt;
  return value;
}

// The sum covers the whole header, with the checksum field itself, bytes 148 to 155, counted as
// blanks. Some tar writers add the bytes as signed, so either sum will do; they differ only for
// bytes above 127, where 0xE9 adds 233 to one and -23 to the other.
bool checksum_matches(const Header& h) {
  const auto stored = octal(h, 148, 8);
  if (!stored) return false;
  std::uint64_t sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const bool in_field = i >= 148 && i < 156;
    sum += in_field ? std::uint64_t{' '} : std::uint64_t{h[i]};
    signed_sum += in_field ? std::int64_t{' '} : std::int64_t{static_cast<signed char>(h[i])};
  }
  return *stored == sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

// The records of an extended header ("<length> <key>=<value>\n" each); none when one is
// malformed or a key comes twice.
std::optional<std::map<std::string, std::string>> pax_records(std::string_view data) {
  std::map<std::string, std::string> records;
  while (!data.empty()) {
    std::size_t len = 0;
    const auto [end, ec] = std::from_chars(data.data(), data.data() + data.size(), len);
    // The digits may run to the last byte of the data, so `end` is tested before it is read.
    if (ec != std::errc() || len > data.size() || end == data.data() + data.size() || *end != ' ') return std::nullopt;
    const auto record = data.substr(0, len);
    data.remove_prefix(len);
    // The length counts the whole record, its own digits and the newline included: "12 path=abc\n"
    // gives body_at 3 and the 8 characters "path=abc".
    const auto body_at = static_cast<std::size_t>(end - record.data()) + 1;
    if (body_at >= record.size() || record.back() != '\n') return std::nullopt;
    const auto body = record.substr(body_at, record.size() - body_at - 1);
    const auto eq = body.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    if (!records.emplace(std::string(body.substr(0, eq)), std::string(body.substr(eq + 1))).second) return std::nullopt;
  }
  return records;
}

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || text.empty() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Rounds up to whole blocks: 0 stays 0, 1 becomes 512, 513 becomes 1024.
std::uint64_t padded(std::uint64_t size) { return (size + kBlock - 1) / kBlock * kBlock; }

// Reads the members off the stream; `unreadable` says why a header cannot be read.
class Reader {
 public:
  explicit Reader(const fs::path& archive) : in_(archive) {}

  std::expected<std::vector<Member>, Failure> members(std::uint64_t max_bytes) {
    const Failure too_large{true, "it unpacks to more than " + http::size_text(max_bytes), true};
    std::vector<Member> out;
    std::uint64_t total = 0;
    // These three hold what special headers say about the member after them. They outlive a turn
    // of the loop and are cleared once applied, so nothing leaks into a later member.
    std::optional<std::map<std::string, std::string>> pax;
    std::optional<std::string> long_name, long_link;
    for (;;) {
      Header h{};
      auto got = in_.read(h.data(), kBlock);
      if (!got) return unreadable(got.error());
      // The stream's end or a single block of zeros closes the archive; anything still pending
      // then describes a member that never came.
      const bool pending = pax || long_name || long_link;
      if (*got == 0 || std::all_of(h.begin(), h.end(), [](unsigned char c) { return c == 0; })) {
        if (pending) return unreadable("it ends after a header that names no member");
        break;
      }
      if (*got < kBlock) return unreadable("it ends inside a header");
      if (!checksum_matches(h)) return unreadable("a header's checksum does not match");
      const auto header_size = octal(h, 124, 12);
      if (!header_size) return unreadable("a header's size cannot be read");
      const char type = static_cast<char>(h[156]);
      if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
        if (*header_size > kMetaMaxBytes) return unreadable("an extended header is larger than 1 MiB");
        auto data = take(*header_size);
        if (!data) return unreadable(data.error());
        if (type == 'L' || type == 'K') {
          auto& slot = type == 'L' ? long_name : long_link;
          if (slot) return unreadable("one member has two long names");
          slot = data->substr(0, data->find('\0'));
          continue;
        }
        auto records = pax_records(*data);
        if (!records) return unreadable("an extended header is malformed");
        if (type == 'g') {
          // Kept to what names, sizes and kinds do not depend on.
          for (const auto& [key, value] : *records) {
            // A global header's records are dropped after this test. One that changed names or
            // sizes would make the listing differ from what tar unpacks.
            if (key == "path" || key == "linkpath" || key == "size" || key.starts_with("GNU.")) {
              return unreadable("a global header sets " + key);
            }
          }
          continue;
        }
        if (pax) return unreadable("one member has two extended headers");
        pax = std::move(*records);
        continue;
      }

      Member m;
      // The comparison takes in the NUL, so only POSIX headers match: GNU's own magic has a blank
      // there, and its headers use the prefix bytes for other data.
      const bool posix = std::memcmp(h.data() + 257, "ustar\0", 6) == 0;
      const auto prefix = field(h, 345, 155);
      m.name = long_name ? *long_name
                         : (posix && !prefix.empty() ? std::string(prefix) + "/" : std::string()) +
                               std::string(field(h, 0, 100));
      m.link = long_link ? *long_link : std::string(field(h, 157, 100));
      m.size = *header_size;
      m.kind = type == '0' || type == '\0'  ? Kind::File
               : type == '1'                ? Kind::HardLink
               : type == '2'                ? Kind::Symlink
               : type == '3' || type == '4' ? Kind::Device
               : type == '5'                ? Kind::Folder
               : type == '6'                ? Kind::Fifo
               : type == 'S'                ? Kind::Sparse
                                            : Kind::Other;
      if (pax) {
        for (const auto& [key, value] : *pax) {
          if (key.starts_with("GNU.sparse.")) {
            m.kind = Kind::Sparse;
          } else if (key.starts_with("GNU.")) {
            m.kind = Kind::Other;
          } else if ((key == "path" || key == "linkpath") && value.find('\0') != std::string::npos) {
            return unreadable("an extended header's name holds a NUL");
          }
        }
        // The extended header is applied last, so its values win over long names and the fixed
        // fields.
        if (auto it = pax->find("path"); it != pax->end()) m.name = it->second;
        if (auto it = pax->find("GNU.sparse.name"); it != pax->end()) m.name = it->second;
        if (auto it = pax->find("linkpath"); it != pax->end()) m.link = it->second;
        if (auto it = pax->find("size"); it != pax->end()) {
          const auto size = decimal(it->second);
          if (!size) return unreadable("an extended header's size cannot be read");
          m.size = *size;
        }
      }
      pax.reset();
      long_name.reset();
      long_link.reset();
      // tar takes a file named as a folder for a folder, and then reads none of its bytes.
      if (m.kind == Kind::File && m.name.ends_with('/')) m.kind = Kind::Other;
      const bool taken = m.kind == Kind::File || m.kind == Kind::Folder || m.kind == Kind::Symlink;
      if (taken && m.kind != Kind::File && m.size != 0) return unreadable("a folder or a link holds data: " + m.name);
      out.push_back(m);
      // Another kind of member ends the listing and stands last in it, with the rest of the
      // archive unread. The answer is still a success, so a caller must look at the kinds.
      if (!taken) break;
      const auto bytes = disk_bytes(m);
      // `total` never passes max_bytes, so the subtraction cannot wrap, while a sum with a huge
      // stated size could. With a limit of 10000 and one folder counted at 4096, a file of 5904
      // bytes passes and one of 5905 does not.
      if (bytes > max_bytes - total) return std::unexpected(too_large);
      total += bytes;
      if (auto skipped = skip(padded(m.size)); !skipped) return unreadable(skipped.error());
    }
    return out;
  }

 private:
  std::expected<std::string, std::string> take(std::uint64_t size) {
    // The padding is read along with the data, so that the stream stands at the next header, and
    // is cut off below.
    std::string data(static_cast<std::size_t>(padded(size)), '\0');
    auto got = in_.read(reinterpret_cast<unsigned char*>(data.data()), data.size());
    if (!got) return std::unexpected(got.error());
    if (*got < data.size()) return std::unexpected(std::string("it ends inside a member"));
    data.resize(static_cast<std::size_t>(size));
    return data;
  }

  std::expected<void, std::string> skip(std::uint64_t size) {
    std::vector<unsigned char> buffer(1 << 16);
    while (size > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
      auto got = in_.read(buffer.data(), n);
      if (!got) return std::unexpected(got.error());
      if (*got < n) return std::unexpected(std::string("it ends inside a member"));
      size -= n;
    }
    return {};
  }

  static std::unexpected<Failure> unreadable(const std::string& why) {
    return std::unexpected(Failure{true, "it holds a header that cannot be read: " + why});
  }

  Gunzip in_;
};

}  // namespace

std::uint64_t disk_bytes(const Member& member) { return member.kind == Kind::File ? member.size : kEntryBytes; }

std::expected<std::vector<Member>, Failure> list(const fs::path& archive, std::uint64_t max_bytes) {
  auto members = Reader(archive).members(max_bytes);
  if (members || members.error().too_large) return members;
  // A header that cannot be read: tar's own words when tar refuses the archive too.
  if (auto listed = run_tar({"--no-same-owner", "-tzf", archive.string()}); !listed) {
    return std::unexpected(std::move(listed).error());
  }
  // Here tar could read the archive or there was no error to explain; a failure of the reader
  // stands even when tar accepts the archive.
  return members;
}

// Brings a member's name to the form of a relative path on disk: "./a//b/" becomes "a/b", and "./"
// an empty string. An absolute name gives nothing, and so does one with a ".." part, even where it
// would stay inside.
std::optional<std::string> inner_name(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  std::string out;
  while (!name.empty()) {
    const auto slash = name.find('/');
    const auto part = name.substr(0, slash);
    name.remove_prefix(slash == std::string_view::npos ? name.size() : slash + 1);
    if (part == "..") return std::nullopt;
    if (part.empty() || part == ".") continue;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// `into` must exist, as tar changes to it before unpacking. With --no-same-owner the files belong
// to the user running tar, even root. Member kinds and names are not looked at here.
std::expected<void, Failure> extract(const fs::path& archive, const fs::path& into) {
  auto out = run_tar({"--no-same-owner", "-xzf", archive.string(), "-C", into.string()});
  if (!out) return std::unexpected(std::move(out).error());
  return {};
}

// Gives the first entry on disk that no member accounts for or whose kind or file size differs,
// and "." when the walk fails. It looks one way only: a member without an entry is not reported.
std::optional<fs::path> unlisted_entry(const fs::path& root, const std::vector<Member>& members) {
  // The last member of a name is what tar leaves; the folders of every name are made too.
  std::map<std::string, const Member*> listed;
  for (const auto& m : members) {
    auto name = inner_name(m.name);
    if (!name) continue;
    // "a/b/c" adds "a" and "a/b" as folders. try_emplace leaves a name that already has its
    // member, and a later member of that name replaces the null.
    for (auto slash = name->find('/'); slash != std::string::npos; slash = name->find('/', slash + 1)) {
      listed.try_emplace(name->substr(0, slash), nullptr);
    }
    listed[*name] = &m;
  }
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return fs::path(".");
  for (; it != end; it.increment(ec)) {
    if (ec) return fs::path(".");
    const auto relative = it->path().lexically_relative(root);
    const auto st = it->symlink_status(ec);
    if (ec) return relative;
    const auto found = listed.find(relative.string());
    if (found == listed.end()) return relative;
    const Member* m = found->second;
    const auto kind = m ? m->kind : Kind::Folder;
    // Kinds not named here, such as hard links and devices, match nothing, so their entries are
    // reported.
    const bool same = kind == Kind::Folder    ? fs::is_directory(st)
                      : kind == Kind::Symlink ? fs::is_symlink(st)
                      : kind == Kind::File    ? fs::is_regular_file(st) && it->file_size(ec) == m->size && !ec
                                              : false;
    if (!same) return relative;
  }
  // A failed increment turns the iterator into the end, so the loop just stops and the error shows
  // only here.
  if (ec) return fs::path(".");
  return std::nullopt;
}

std::optional<fs::path> foreign_entry(const fs::path& root) {
  std::error_code ec;
  // Link targets are compared in canonical form, so the root needs it too; reached through a link
  // itself, it would seem to hold none of them.
  const auto real_root = fs::canonical(root, ec);
  if (ec) return fs::path(".");
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return fs::path(".");
  for (; it != end; it.increment(ec)) {
    if (ec) return fs::path(".");
    const auto st = it->symlink_status(ec);
    if (ec) return it->path().lexically_relative(root);
    if (fs::is_directory(st) || fs::is_regular_file(st)) continue;
    if (fs::is_symlink(st)) {
      // canonical follows the whole chain and fails on a dangling link or a loop, so those are
      // reported, as is a link to a folder.
      const auto target = fs::canonical(it->path(), ec);
      if (!ec && inside(target, real_root) && fs::is_regular_file(fs::symlink_status(target, ec)) && !ec) continue;
    }
    return it->path().lexically_relative(root);
  }
  if (ec) return fs::path(".");
  return std::nullopt;
}

}  // namespace parlowen::archive
