// The upload transport behind GcodeArtifactPublisher: one prepared G-code
// file goes to the object storage endpoint as a multipart POST with the
// user's bearer token, and the download URL of the reply comes back.
//
// An adapter runs on the publisher's worker thread and may block there; every
// wait is cut into slices of at most 20 ms, so the caller's cancel predicate
// (and the deadlines) take effect within about 20 ms. Adapters hold only
// their endpoint and options; calls may overlap on any threads. The bearer
// token never appears in an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace plintera::driver {

// The object behind a task-file lease (see retain_task_file in
// gcode_artifact_publisher.h): a copy of the task file's path and nothing
// else. Dropping the last holder frees the copy; the file is not touched.
struct FileLease {
  std::filesystem::path path;
};

// One file of an upload request. The transport reads only `path`.
struct GcodeArtifactFile {
  std::filesystem::path path;        // the file to upload; its last component is the sent file name
  std::string name;                  // the file's role: "gcode", "roughing", "finishing", ...
  std::shared_ptr<FileLease> lease;  // keeps the caller's task file known to be in use; may be null
};

// Uploads one file: (file, bearer token, cancel predicate) -> download URL.
// Reports failure by throwing (ArtifactError and RetryableUploadError carry
// the texts the publisher reports; anything else reads as an adapter fault).
using GcodeUploadAdapter = std::function<std::string(const GcodeArtifactFile& file, const std::string& token,
                                                     const std::function<bool()>& cancelled)>;

// A failure with its own text that another attempt would not cure.
class ArtifactError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure of one attempt that may succeed when repeated.
class RetryableUploadError : public ArtifactError {
 public:
  using ArtifactError::ArtifactError;
};

namespace gcode_upload {

// A checked upload or download URL.
struct Endpoint {
  std::string host;  // lower case; an IPv4 literal; or "::1" without brackets
  std::string path;  // path and query as given, starting with "/" ("/" when none)
  std::uint16_t port = 443;
  bool secure = true;  // https
};

// Checks `url` against the endpoint rules: https, or with `require_https`
// false plain http to "127.0.0.1", "localhost" or "[::1]" only; no user
// information; printable ASCII without blanks, "#" or "\" up to 8,192 bytes.
// Throws std::invalid_argument with the rule's fixed message ("OSS URL is
// malformed", "Unencrypted OSS uploads are restricted to loopback", ...).
Endpoint parse_endpoint(std::string_view url, bool require_https);

// Throws ArtifactError "G-code artifact upload cancelled" when `cancelled`
// returns true.
void check_cancel(const std::function<bool()>& cancelled);

// Reads a whole nonempty regular file in pieces of 64 KiB, checking
// `cancelled` before each piece, and appends its bytes to `out`. Throws
// ArtifactError: "Invalid G-code artifact file (expected a nonempty regular
// file)", "G-code artifact file cannot be opened", "G-code artifact file
// changed while being read" (it shrank or grew while being read), or the
// cancellation text. On a throw `out` may hold part of the file.
void read_file_into(const std::filesystem::path& path, const std::function<bool()>& cancelled,
                    std::string& out);
std::string read_file(const std::filesystem::path& path, const std::function<bool()>& cancelled);

// A random version 4 UUID: 36 characters, lower-case hex in 8-4-4-4-12 groups.
std::string uuid();

// `text` without leading and trailing spaces, tabs, CRs and LFs.
std::string trimmed(std::string text);

// The file name as sent in the multipart "filename" parameter: LF, CR and
// double quote written as "%0A", "%0D" and "%22", other bytes unchanged.
std::string escaped_file_name(std::string_view name);

// Checks a reply body and returns its download URL, unchecked. Throws
// RetryableUploadError ("OSS upload response JSON is empty" / "... is
// malformed") or ArtifactError ("OSS upload response JSON exceeds its nesting
// limit" beyond 24 levels, "OSS upload backend rejected the artifact", "OSS
// upload did not return a download URL", "OSS upload download URL is invalid").
std::string download_url_from_reply(std::string_view reply);

// Seams of the transport; the defaults are the production ones.
struct UploadOptions {
  std::filesystem::path ca_file;           // empty: the system trust store; else only this PEM file
  const platform::Clock* clock = nullptr;  // null: the steady clock; must outlive the adapter
  // Sleeps one slice of a pause between attempts (at most 20 ms each); empty:
  // std::this_thread::sleep_for. Tests pair it with a manual clock.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// One upload attempt per call to `endpoint` over libcurl: deadline 180 s
// from the send, socket limits (resolve 60 s, connect 60 s, send 10 s,
// receive 60 s), reply at most 262,144 bytes. Its failures are
// RetryableUploadError ("OSS upload HTTP request failed (curl <n>)", "OSS
// HTTPS certificate verification failed", "OSS upload HTTP request exceeded
// its deadline", "OSS upload returned HTTP <status>", empty or malformed
// reply) or ArtifactError (the rest).
GcodeUploadAdapter curl_adapter(Endpoint endpoint, UploadOptions options = {});

// Up to three calls of `attempt`: a RetryableUploadError is repeated after a
// pause of 1 s, then 2 s, during which `cancelled` is checked every 20 ms;
// the third one, and every other exception, leaves at once.
GcodeUploadAdapter retrying_adapter(GcodeUploadAdapter attempt, UploadOptions options = {});

// The default adapter: parse_endpoint(url, false) (its refusals propagate),
// then curl_adapter wrapped in retrying_adapter.
GcodeUploadAdapter production_adapter(const std::string& url, UploadOptions options = {});

}  // namespace gcode_upload
}  // namespace plintera::driver
