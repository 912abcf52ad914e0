/*
 * Runs one storage request, from JSON on standard input to one JSON line on standard output. Run
 * reads and decodes the request, and Execute rechecks its shape and the context. Dispatch either
 * reads a document straight from the root, or opens the root and its sessions and oidc children
 * through OpenStorageLayout and hands the chosen child to RecordOperation. RecordOperation locks
 * that child and performs the operation. Handles are validated again after use, and a Response
 * collects the outcome and is encoded last. Failures below Run become ErrRequestInvalid, and Run
 * turns any failure into one fixed message and exit status 1.
 */
#include "authstorage/storage.h"

#include <chrono>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>

#include <nlohmann/json.hpp>

#include "safeio/private_dir.h"

namespace krv::authstorage {
namespace {

using safeio::PrivateDirectoryHandle;
using HandlePtr = std::unique_ptr<PrivateDirectoryHandle>;

std::unexpected<base::Error> Invalid() { return base::Fail(ErrRequestInvalid()); }

// Each flag or field appears in the encoded JSON only when set. entries and more are optional so
// that a list can report an empty page and an explicit false.
struct Response {
  bool created = false;
  bool replaced = false;
  bool removed = false;
  bool found = false;
  std::string content;
  std::optional<std::vector<safeio::PrivateDirectoryEntry>> entries;
  std::optional<bool> more;
  bool validated = false;
  bool prepared = false;

  // ordered_json keeps insertion order, so "version" and "ok" always come first. The replace
  // handler turns invalid UTF-8 into U+FFFD instead of throwing during dump.
  std::string Encode() const {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["version"] = 1;
    doc["ok"] = true;
    if (created) doc["created"] = true;
    if (replaced) doc["replaced"] = true;
    if (removed) doc["removed"] = true;
    if (found) doc["found"] = true;
    // An empty content sends no contentBase64 key, even when found is set.
    if (!content.empty()) doc["contentBase64"] = EncodeBase64(content);
    if (entries) {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const auto& e : *entries) {
        list.push_back({{"name", e.Name}, {"modifiedUnixMs", e.ModifiedUnixMs}});
      }
      doc["entries"] = std::move(list);
    }
    if (more) doc["more"] = *more;
    if (validated) doc["validated"] = true;
    if (prepared) doc["prepared"] = true;
    return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
};

// No C0 or C1 control character (U+0000..U+001F, U+007F..U+009F in UTF-8).
bool FreeOfControls(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // C1 characters are two-byte UTF-8 sequences starting with 0xC2; for example, U+0085 is 0xC2
    // 0x85. A 0xC2 at the very end of text passes.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

// Closes every handle it holds when it goes.
struct Layout {
  HandlePtr root;
  HandlePtr sessions;
  HandlePtr oidc;

  Layout() = default;
  Layout(Layout&&) = default;
  Layout& operator=(Layout&&) = default;
  // Children are closed before the root, and the results of Close are discarded.
  ~Layout() {
    for (HandlePtr* h : {&oidc, &sessions, &root}) {
      if (*h) (void)(*h)->Close();
    }
  }
  // Null handles, such as a child left unopened, are skipped; any handle that fails Validate fails
  // the whole layout.
  base::Status ValidateAll() const {
    for (const HandlePtr* h : {&root, &sessions, &oidc}) {
      if (*h && !(*h)->Validate()) return Invalid();
    }
    return {};
  }
};

// Opens the root and both children. Without create, a missing root in a
// writable parent gives no layout (a null root) and a missing child is left
// unopened.
base::Result<Layout> OpenStorageLayout(const std::string& path, bool create,
                                       const safeio::PrivateDirectoryOptions& options) {
  // A path containing control characters is refused before anything is opened.
  if (!FreeOfControls(path)) return Invalid();
  Layout layout;
  auto opened = safeio::OpenPrivateDirectory(path, create, options);
  if (!opened) return Invalid();
  // With create, a root that is not found is a failure; without it, the caller gets a layout whose
  // root is null.
  if (!opened->found) {
    if (create) return Invalid();
    return layout;
  }
  layout.root = std::move(opened->handle);
  // With create, a child that is still not found fails; without create, a missing child leaves its
  // slot empty. The root is validated only after both children have been opened.
  auto open_children = [&]() -> base::Status {
    for (auto [name, slot] : {std::pair{kSessions, &layout.sessions}, std::pair{kOIDC, &layout.oidc}}) {
      auto child = layout.root->OpenChild(name, create);
      if (!child || (create && !child->found)) return Invalid();
      *slot = std::move(child->handle);
    }
    if (!layout.root->Validate()) return Invalid();
    return {};
  };
  if (auto children = open_children(); !children) return base::Fail(children.error());
  if (!create) {
    // A second look, so that a child swapped in between is caught.
    for (HandlePtr* h : {&layout.sessions, &layout.oidc}) {
      // Each child is closed and reset first, so the second pass starts from empty slots, and a
      // child absent on the second look ends up unopened.
      if (*h) (void)(*h)->Close();
      h->reset();
    }
    if (auto children = open_children(); !children) return base::Fail(children.error());
  }
  if (auto valid = layout.ValidateAll(); !valid) return base::Fail(valid.error());
  return layout;
}

// Replaces any error with ErrRequestInvalid and passes a value through unchanged, so the response
// never depends on which lower-level error occurred.
template <class T>
base::Result<T> Checked(base::Result<T> result) {
  if (!result) return Invalid();
  return result;
}

// Opens only the root, never creating it or touching its children, and reads the named document up
// to 1048576 bytes. A missing root or document is a failure rather than found=false, and the root
// is validated after the read. The Layout is there so that the root handle is closed on every
// return.
base::Result<Response> ReadRootDocument(const Request& r,
                                        const safeio::PrivateDirectoryOptions& options) {
  if (!FreeOfControls(r.Root)) return Invalid();
  auto opened = safeio::OpenPrivateDirectory(r.Root, false, options);
  if (!opened || !opened->found) return Invalid();
  Layout layout;
  layout.root = std::move(opened->handle);
  auto read = layout.root->ReadRegular(r.Filename, kMaxDocumentBytes);
  if (!read || !read->found || !layout.root->Validate()) return Invalid();
  Response response;
  response.found = true;
  response.content = std::move(read->contents);
  return response;
}

// Sessions list only record names; oidc also lists claims and slots. Slot entries and every
// sessions entry must have exactly one link, while an oidc record or claim may have one or two. A
// MaximumEntries of 0 without continuation means 256; with continuation the shape check already
// required at least 1.
base::Result<Response> List(const Request& r, PrivateDirectoryHandle& dir, bool oidc) {
  safeio::NameFilter name_filter = [oidc](std::string_view name) {
    return IsRecordName(name) || (oidc && (IsClaimName(name) || IsSlotName(name)));
  };
  safeio::EntryFilter entry_filter = [oidc](std::string_view name, std::uint64_t links) {
    if (IsSlotName(name) || !oidc) return links == 1;
    return links == 1 || links == 2;
  };
  const int limit = static_cast<int>(r.MaximumEntries == 0 && !r.Continuation
                                         ? kDefaultPageEntries
                                         : r.MaximumEntries);
  auto page = Checked(dir.ListPage(limit, r.AfterName, name_filter, entry_filter));
  if (!page) return base::Fail(page.error());
  Response response;
  // A list without continuation must fit in one page: when the page reports more entries, the
  // request fails instead of returning part of the list. "more" is reported only for continuation
  // pages.
  if (!r.Continuation && page->More) return Invalid();
  response.entries = std::move(page->Entries);
  if (r.Continuation) response.more = page->More;
  return response;
}

// Claims the record under its claim name, reads the claim within the 8192-byte oidc bound, then
// removes it. An unsuccessful claim returns an empty response, which reads as not found. found and
// content are set only after both the read and the removal succeed.
base::Result<Response> ClaimConsume(const Request& r, PrivateDirectoryHandle& dir) {
  const std::string claim = ClaimNameOf(r.Filename);
  auto claimed = Checked(dir.ClaimRegular(r.Filename, claim));
  if (!claimed) return base::Fail(claimed.error());
  Response response;
  if (!*claimed) return response;
  // From here the claim is ours; a failure leaves it for a later remove-claim.
  auto read = Checked(dir.ReadClaim(r.Filename, claim, static_cast<std::int64_t>(kMaxOIDCRecordBytes)));
  if (!read || !read->found) return Invalid();
  auto removed = Checked(dir.RemoveClaim(r.Filename, claim));
  if (!removed || !*removed) return Invalid();
  response.found = true;
  response.content = std::move(read->contents);
  return response;
}

// Operations that change a record directory; the others only read it.
bool ChangesRecords(const std::string& op) {
  // list, read and read-claim are absent from this list, so they take the directory lock shared.
  return op == "create" || op == "replace" || op == "remove" || op == "remove-claim" ||
         op == "claim-consume";
}

base::Result<Response> RecordOperation(const base::Context& ctx, const Request& r,
                                       PrivateDirectoryHandle& dir) {
  const bool oidc = r.Directory == kOIDC;
  // oidc records are bounded at 8192 bytes and sessions records at 16384; the same bound serves
  // read, create and replace.
  const std::size_t bound = oidc ? kMaxOIDCRecordBytes : kMaxSessionRecordBytes;
  // The record operations of a directory are serialised: a change holds the
  // directory's lock alone, from its check to its rename, so that a replace
  // never brings back a record removed or consumed meanwhile; reads share it.
  // Under the exclusive lock no other writer lives, so every temporary
  // found is a killed writer's and goes.
  const bool changes = ChangesRecords(r.Operation);
  if (!dir.Lock(ctx, changes)) return Invalid();
  // time_point::max() makes every temporary count as stale regardless of its age, and a failed
  // cleanup does not stop the operation.
  if (changes) (void)dir.RemoveStaleTemporaries(std::chrono::system_clock::time_point::max());
  Response response;
  const std::string& op = r.Operation;
  // List builds its own response, so it is the only operation that sets entries.
  if (op == "list") return List(r, dir, oidc);
  if (op == "read") {
    auto read = Checked(dir.ReadRegular(r.Filename, static_cast<std::int64_t>(bound)));
    if (!read) return base::Fail(read.error());
    response.found = read->found;
    if (read->found) response.content = std::move(read->contents);
    return response;
  }
  // Contents are decoded against the directory's bound only here, so an oversized record fails
  // after the lock is taken but before anything is written.
  if (op == "create" || op == "replace") {
    auto contents = DecodeContents(r.ContentBase64, bound);
    if (!contents) return base::Fail(contents.error());
    if (op == "replace") {
      // ReplaceRegular reports only success or failure, so every successful call sets replaced.
      if (!dir.ReplaceRegular(r.Filename, *contents)) return Invalid();
      response.replaced = true;
      return response;
    }
    // created carries the handle's answer, so false without an error is an ordinary outcome, not a
    // failure.
    auto created = Checked(dir.CreateRegularComplete(r.Filename, *contents));
    if (!created) return base::Fail(created.error());
    response.created = *created;
    return response;
  }
  if (op == "remove") {
    auto removed = Checked(dir.RemoveRegular(r.Filename));
    if (!removed) return base::Fail(removed.error());
    response.removed = *removed;
    return response;
  }
  if (op == "read-claim") {
    auto read = Checked(dir.ReadClaim(r.Filename, ClaimNameOf(r.Filename),
                                      static_cast<std::int64_t>(kMaxOIDCRecordBytes)));
    if (!read) return base::Fail(read.error());
    response.found = read->found;
    if (read->found) response.content = std::move(read->contents);
    return response;
  }
  if (op == "remove-claim") {
    auto removed = Checked(dir.RemoveClaim(r.Filename, ClaimNameOf(r.Filename)));
    if (!removed) return base::Fail(removed.error());
    response.removed = *removed;
    return response;
  }
  if (op == "claim-consume") return ClaimConsume(r, dir);
  // An operation not matched above fails.
  return Invalid();
}

// Only three options are copied into the private directory options. Document reads take their own
// path without a layout. Record operations and ensure-layout open with create, while validate-root
// opens without it, so validate-root reports validated even when OpenStorageLayout returns a null
// root.
base::Result<Response> Dispatch(const base::Context& ctx, const Request& r,
                                const Options& options) {
  safeio::PrivateDirectoryOptions dir_options;
  dir_options.random = options.random;
  dir_options.before_rename = options.before_rename;
  dir_options.no_rename_noreplace = options.no_rename_noreplace;
  const std::string& op = r.Operation;
  if (op == "read-auth-config" || op == "read-local-users") return ReadRootDocument(r, dir_options);
  const bool record = !r.Directory.empty();
  auto layout = OpenStorageLayout(r.Root, record || op == "ensure-layout", dir_options);
  if (!layout) return base::Fail(layout.error());
  Response response;
  if (op == "validate-root") {
    response.validated = true;
    return response;
  }
  if (op == "ensure-layout") {
    response.prepared = true;
    return response;
  }
  // The shape check allowed only sessions or oidc here, and a create open requires both children,
  // so the chosen handle is set.
  PrivateDirectoryHandle& dir = r.Directory == kOIDC ? *layout->oidc : *layout->sessions;
  auto result = RecordOperation(ctx, r, dir);
  // A successful operation is discarded if any handle then fails validation; a failed operation is
  // returned as it is.
  if (result && !layout->ValidateAll()) return Invalid();
  return result;
}

}  // namespace

// The shape is checked again here, so Execute refuses a malformed Request whatever its source. The
// context is checked both before and after dispatch, so a cancelled request gives no response even
// if its change took place.
base::Result<std::string> Execute(const base::Context& ctx, const Request& request,
                                  const Options& options) {
  if (auto shape = ValidOperationShape(request); !shape) return base::Fail(shape.error());
  if (ctx.Done()) return Invalid();
  auto response = Dispatch(ctx, request, options);
  if (!response) return base::Fail(response.error());
  if (ctx.Done()) return Invalid();
  return response->Encode();
}

// Any argument, a done context or any failure prints the same single line to err and returns 1.
// Success writes the response and a newline to out and returns 0.
int Run(const base::Context& ctx, const std::vector<std::string>& args, std::istream& in,
        std::ostream& out, std::ostream& err, const Options& options) {
  auto fail = [&err] {
    err << "krv: auth storage request failed\n";
    err.flush();
    return 1;
  };
  if (!args.empty() || ctx.Done()) return fail();
  // Reading one byte beyond kMaxRequestBytes detects an oversized request: reading 65537 bytes
  // means the input was too long, and it fails. Reaching end of input sets failbit, not badbit, so
  // a shorter request goes on.
  std::string text(kMaxRequestBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return fail();
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxRequestBytes) return fail();
  auto request = DecodeRequest(text);
  if (!request) return fail();
  auto response = Execute(ctx, *request, options);
  if (!response) return fail();
  out << *response << '\n';
  out.flush();
  // The stream is checked after flushing, so a write error still turns into a failure.
  if (!out) return fail();
  return 0;
}

}  // namespace krv::authstorage
