#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The authority of an address exactly as written: the text after the "//" that
// follows the scheme, up to the first "/", "?" or "#". Empty when there is no scheme
// or no "//" right after it. Never fails.
std::string_view network_location(std::string_view address);

// A network location split into its parts, each a view into it. The user information
// runs up to the last "@", since a host never holds one. A host that begins with "["
// is an IP literal and runs to the first "]" (brackets kept), or to the end when there
// is none; any other host ends at the first ":". The port is what follows the host's
// ":". Never fails.
struct Authority {
  std::string_view userinfo;
  bool has_userinfo = false;
  std::string_view host;
  std::string_view port;
  bool has_port = false;
};
Authority split_authority(std::string_view authority);

// The host without the brackets of an IP literal.
std::string_view without_brackets(std::string_view host);

// An address split into the five components of RFC 3986 section 3. An empty query or
// fragment counts as absent.
struct AddressComponents {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

// Resolves `reference` against `base` by RFC 3986 section 5.2. An empty reference
// yields the base unchanged; an empty query or fragment counts as absent. Never fails.
std::string resolve_reference(std::string_view base, std::string_view reference);

// The same for the many links of one page: the base is split once, and each result is
// written into a string whose memory is reused.
class ReferenceResolver {
 public:
  // `base` must outlive the resolver.
  explicit ReferenceResolver(std::string_view base);
  // Writes the resolved `reference` to `out`, which must not hold `reference`. True
  // when the result has the base's network location for certain: the reference names
  // no scheme and no authority, and the base has an authority.
  bool resolve(std::string_view reference, std::string& out) const;
  // The start of the base up to the last "/" of its path (up to the path when it has
  // none): every reference that is not empty and does not begin with "?" or "#"
  // resolves against this part alone, so bases with the same directory resolve such a
  // reference alike.
  std::string_view directory() const;

 private:
  std::string_view address_;
  AddressComponents base_;
  // What a reference of only a fragment resolves to, before its "#": the base without
  // its fragment. Pages link to their own sections more than to anything else.
  std::string same_document_;
};

// A link value as browsers read it: without the ASCII white space at its ends, and
// without any tab or line break inside it. `scratch` holds the text only when
// something inside had to go.
struct CleanLink {
  std::string_view text;
  // Printable ASCII only, as nearly every link is: resolved against an address free of
  // controls, it gives one free of them, which then needs no encode_controls.
  bool plain;
};
CleanLink clean_link(std::string_view value, std::string& scratch);

// Percent-encodes, in place and with upper-case hex digits, every byte of a character
// that must not reach a log (see char_at in common/text.h): ESC becomes "%1B", U+0085
// "%C2%85". The address logged, collected and requested is then one printable string,
// and a raw control and its escape give the same address.
void encode_controls(std::string& address);

// The address as it may be shown: a non-empty password in the user information is
// replaced by "***". Everything else is kept.
std::string mask_password(std::string_view address);

// The address as handed to the HTTP client: the fragment dropped, and spaces,
// control characters, non-ASCII bytes and the few characters that are never valid
// in a URL percent-encoded (spaces as %20) in the user information, path and query.
std::string request_url(std::string_view address);

}  // namespace quorvel
