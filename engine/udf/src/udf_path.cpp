// Path components (see udf_path.h).
#include "udf/udf_path.h"
#include "kel/engine_errno.h"
#include "udf/udf_names.h"

#include "udf_log.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Translates a symlink target between a '/'-separated UTF-8 path and a run of path components,
// each a four-byte header (type, identifier length, two zero bytes) followed by a CS0 identifier
// for named parts. One function measures the encoded size and tidies the path, another writes the
// components, and both use the same splitter and compressor so their sizes agree. The reverse
// direction computes an upper bound for the text, decodes into it and stores an exact-sized copy
// on the node.
enum : uint8_t { kRootOld = 1, kRoot = 2, kParent = 3, kCurrent = 4, kNamed = 5 };
constexpr uint32_t kWorkArea = 260;
constexpr uint32_t kMaxIdentifier = 255;

struct Component {
  uint8_t type;
  std::string text;
};

// An empty piece can occur only at the start, where it stands for the root, because each run of
// slashes after a piece is skipped. "/a//b/" gives root, a, b, and an empty string gives no
// components.
std::vector<Component> split(const char* s) {
  std::vector<Component> out;
  const char* p = s;
  while (*p) {
    const char* end = std::strchr(p, '/');
    if (!end) end = p + std::strlen(p);
    const std::string c(p, end);
    if (c.empty())
      out.push_back({kRoot, ""});
    else if (c == ".")
      out.push_back({kCurrent, c});
    else if (c == "..")
      out.push_back({kParent, c});
    else
      out.push_back({kNamed, c});
    p = end;
    while (*p == '/') ++p;
  }
  return out;
}

int compress(const std::string& name, uint8_t* work, uint32_t* len) {
  *len = kMaxIdentifier;
  // The limit is set again on each call because the conversion replaces it with the encoded size.
  // It keeps the size within the one-byte length field and below the work area.
  return mdcudfsr_unicode_utf82udf(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size()),
                                   work, len);
}

}  // namespace

// new_path must hold strlen(target) + 1 bytes; the tidied path is never longer than the target.
// "/a//b/" yields "/a/b" and a length of 16: 4 for the root and 4 + 2 for each name, whose two
// bytes are the id and one character.
int mdcudfsr_inquiry_path_component(const char* target, uint32_t* length, char* new_path) {
  if (!target) {
    UDF_LOG(ERR, "%s\n", "path");
    if (length) *length = 0;
    return KEL_EINVAL;
  }
  if (!length) {
    UDF_LOG(ERR, "%s\n", "path_component_length");
    return KEL_EINVAL;
  }
  if (!new_path) {
    UDF_LOG(ERR, "%s\n", "new_path");
    *length = 0;
    return KEL_EINVAL;
  }
  *length = 0;
  // Clearing the whole buffer up front also supplies the terminator, since the loop below writes
  // none.
  std::memset(new_path, 0, std::strlen(target) + 1);
  auto* work = static_cast<uint8_t*>(std::malloc(kWorkArea));
  if (!work) {
    UDF_LOG(ERR, "%s\n", "component_identifier");
    return KEL_ENOMEM;
  }
  size_t out = 0;
  bool any = false;
  for (const Component& c : split(target)) {
    if (c.type == kRoot) {
      *length += 4;
      // any stays false after the root, so the first name is not given a second slash.
      new_path[out++] = '/';
      continue;
    }
    uint32_t l = 0;
    if (c.type == kNamed) {
      const int err = compress(c.text, work, &l);
      if (err) {
        UDF_LOG(ERR, "err=%d\n", err);
        *length = 0;
        std::free(work);
        return err;
      }
    }
    *length += 4 + l;
    if (any) new_path[out++] = '/';
    std::memcpy(new_path + out, c.text.data(), c.text.size());
    out += c.text.size();
    any = true;
  }
  std::free(work);
  return 0;
}

// Returns the bytes written. 0 stands for failure but also for an empty target, and after a
// failure out may already hold the earlier components.
uint32_t mdcudfsr_create_path_component(const char* target, uint8_t* out, uint32_t capacity) {
  if (!target) {
    UDF_LOG(ERR, "%s\n", "path");
    return 0;
  }
  if (!out) {
    UDF_LOG(ERR, "%s\n", "efe_path_component");
    return 0;
  }
  auto* work = static_cast<uint8_t*>(std::malloc(kWorkArea));
  if (!work) {
    UDF_LOG(ERR, "%s\n", "component_identifier");
    return 0;
  }
  uint32_t total = 0;
  for (const Component& c : split(target)) {
    uint32_t l = 0;
    if (c.type == kNamed) {
      const int err = compress(c.text, work, &l);
      if (err) {
        UDF_LOG(ERR, "err=%d\n", err);
        std::free(work);
        return 0;
      }
    }
    // Components never run past the area they are written to.
    if (uint64_t{total} + 4 + l > capacity) {
      UDF_LOG(ERR, "path components exceed the area. size=%u\n", capacity);
      std::free(work);
      return 0;
    }
    out[total] = c.type;
    out[total + 1] = static_cast<uint8_t>(l);
    out[total + 2] = out[total + 3] = 0;
    // For the root, "." and "..", l is 0 and only the header is written; the type alone carries
    // their meaning.
    std::memcpy(out + total + 4, work, l);
    total += 4 + l;
  }
  std::free(work);
  return total;
}

namespace {

// The bytes the decoded path of the components in p[0, l_ad) may take,
// its terminator included (each decoded unit may take up to three bytes of
// UTF-8). 0 when a component crosses the end of the area.
uint64_t decoded_path_room(const uint8_t* p, uint32_t l_ad) {
  // Counts at least what the text needs and doubles it at the end. A root followed by a name with
  // a two-byte identifier gives 1 + 2 + 5 = 8, so 17 bytes. A valid area never gives 0, even when
  // empty, which leaves 0 free for the error.
  uint64_t count = 1;
  for (uint32_t off = 0; off + 4 <= l_ad;) {
    const uint8_t type = p[off], l_ci = p[off + 1];
    if (off + 4 + l_ci > l_ad) {
      UDF_LOG(ERR, "path component crosses the allocation area. off=%u l_ci=%u\n", off, l_ci);
      return 0;
    }
    if (type == kRootOld || type == kRoot || type == kCurrent) count += 2;
    else if (type == kParent) count += 3;
    else if (type == kNamed) count += 2u * l_ci + 1;
    off += 4 + l_ci;
  }
  return count * 2 + 1;
}

// The components in p[0, l_ad) decoded into path (room bytes) as a
// '/'-separated path, terminated; *out its length. 0, or the error of a
// name that cannot be decoded.
int decode_path(const uint8_t* p, uint32_t l_ad, char* path, uint64_t room, size_t* out_len) {
  size_t out = 0;
  bool separate = false;
  for (uint32_t off = 0; off + 4 <= l_ad;) {
    const uint8_t type = p[off], l_ci = p[off + 1];
    const uint8_t* ci = p + off + 4;
    off += 4 + l_ci;
    // Components of an unknown type are passed over without a separator, so they leave no trace in
    // the path.
    if (type < kRootOld || type > kNamed) continue;
    // The slash is written before a component rather than after it, so no trailing one is added;
    // after a root it is omitted because the root already wrote one.
    if (separate) path[out++] = '/';
    if (type == kRootOld || type == kRoot) {
      path[out++] = '/';
      separate = false;
      continue;
    }
    if (type == kParent) {
      std::memcpy(path + out, "..", 2);
      out += 2;
    } else if (type == kCurrent) {
      path[out++] = '.';
    } else {
      // len is the space left with one byte held back for the terminator, and comes back as the
      // bytes the name took.
      uint64_t len = room - out - 1;
      const int err = mdcudfsr_unicode_udf2utf8(ci, l_ci, reinterpret_cast<uint8_t*>(path + out), &len);
      if (err) {
        UDF_LOG(ERR, "err=%d\n", err);
        return err;
      }
      out += len;
    }
    separate = true;
  }
  path[out] = 0;
  *out_len = out;
  return 0;
}

}  // namespace

// The lengths come from the node's own decoded entry while the bytes come from efe_block, so both
// must describe the same entry. Block bounds are checked before the component area is read.
int mdcudfsr_reverse_lookup_path_component(mdcudfsr_udf_node_fields* node, const uint8_t* efe_block,
                                           uint32_t block_size) {
  if (!node) {
    UDF_LOG(ERR, "%s\n", "mdcudfsrcnp");
    return KEL_EINVAL;
  }
  if (!efe_block) {
    UDF_LOG(ERR, "%s\n", "efe_buf");
    return KEL_EINVAL;
  }
  // The old target goes before the remaining checks, so a later failure leaves the node with a
  // null target and not a stale one. A null node or block returns earlier and changes nothing.
  std::free(node->symlink_target);
  node->symlink_target = nullptr;
  if (!node->udf_data) return KEL_EINVAL;
  const uint32_t l_ea = node->udf_data->efe.l_ea, l_ad = node->udf_data->efe.l_ad;
  // The components must lie inside the entry's allocation descriptor area.
  if (uint64_t{sizeof(extended_file_entry)} + l_ea + l_ad > block_size) {
    UDF_LOG(ERR, "l_ad is invalid. size=%d l_ad=%d\n", block_size, l_ad);
    return KEL_EINVAL;
  }
  const uint8_t* p = efe_block + sizeof(extended_file_entry) + l_ea;
  const uint64_t count = decoded_path_room(p, l_ad);
  if (count == 0) return KEL_EINVAL;
  auto* path = static_cast<char*>(std::calloc(1, count));
  if (!path) {
    UDF_LOG(ERR, "%s\n", "path");
    return KEL_ENOMEM;
  }
  size_t out = 0;
  if (const int err = decode_path(p, l_ad, path, count, &out)) {
    std::free(path);
    return err;
  }
  // The working buffer is deliberately oversized, so the node keeps a copy of just the text and
  // its terminator.
  node->symlink_target = static_cast<char*>(std::malloc(out + 1));
  if (!node->symlink_target) {
    UDF_LOG(ERR, "%s\n", "mdcudfsrcnp->symlink_target");
    std::free(path);
    return KEL_ENOMEM;
  }
  std::memcpy(node->symlink_target, path, out + 1);
  std::free(path);
  return 0;
}
