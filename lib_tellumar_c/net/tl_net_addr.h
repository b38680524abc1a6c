// Network addresses: one resolved host address without a port, its texts, equality
// and IP address filters.
//
// An IP address filter is a comma-separated list of entries without blanks; "*"
// alone matches every address. An IPv4 entry is four "."-separated fields, an IPv6
// entry eight ":"-separated fields (one "::" may stand for missing zero groups);
// each field is "*" (agrees with any address) or a number (decimal up to 255,
// hexadecimal of either case up to FFFF); an optional "/width" says how many leading
// bits are compared (0 to 32, 0 to 128). An entry without a width compares all bits.
// Only the entries of the address's own family take part; the address matches when
// one of them does.
//
// An address belongs to one thread at a time. Misuse is an assertion of module
// "tl_net_addr".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct errstack_t;
struct rope_t;

constexpr uint32_t TL_NET_ADDR_MAGIC1 = 0x9A9BB875;
constexpr uint32_t TL_NET_ADDR_MAGIC2 = 0x9210C0FD;
constexpr uint32_t TL_NET_ADDR_DEAD1 = 0x6564478A;
constexpr uint32_t TL_NET_ADDR_DEAD2 = 0x6DEF3F02;

// Address families of this interface.
enum : int32_t {
    TL_NET_FAMILY_ANY = 0,
    TL_NET_FAMILY_IPV4 = 2,
    TL_NET_FAMILY_IPV6 = 23,
};

struct tl_net_addr_t {
    uint32_t magic1;
    int32_t family;          // TL_NET_FAMILY_IPV4 or TL_NET_FAMILY_IPV6; 0 once freed
    uint8_t address[128];    // the system address of the first resolver result
    uint32_t length;         // its length; 0 once freed
    uint32_t magic2;
};

// Resolves `host` for `family` (TL_NET_FAMILY_*; another value asserts "Invalid
// address family."). Without `look_up_names` the host must be numeric. NULL and a
// new address in `*out` (the caller destroys it), or an error stack owned by the
// caller: the resolver's error number as code, "%s." (its text) and "Error
// resolving address \"%s\"." (the host); `*out` is then NULL.
[[nodiscard]] errstack_t *tl_net_addr_resolve(const char *host, int32_t family, bool look_up_names,
                                              tl_net_addr_t **out);
int32_t tl_net_addr_get_family(const tl_net_addr_t *address);

// Matches `address` against the IP address filter text `filter`. NULL and `*matched`
// when the entries of the address's family are well formed (none: no match);
// otherwise an error stack owned by the caller and `*matched` is not to be used:
// 50008 "Error parsing filters. \nCheck for double commas" for an empty entry,
// 50002 for an IPv6 shorthand without "::", -1 for the syntax errors ("IPv4 field
// value is greater than 255.", "Mask /width value is greater than 32.", "Expecting
// EOS or comma.", the parse helpers' texts ...).
[[nodiscard]] errstack_t *tl_net_addr_match_filter(const tl_net_addr_t *address, const char *filter, bool *matched);

// Sets `text` to the address as numeric text (type TL_NET_ADDR_NUMERIC) or as the
// host name found by reverse lookup (TL_NET_ADDR_NAME); another type asserts
// "Invalid resolve type requested.". On failure (50011, "%s." and "Error converting
// network address.") the rope is unchanged.
enum : int32_t { TL_NET_ADDR_NUMERIC = 0, TL_NET_ADDR_NAME = 1 };
[[nodiscard]] errstack_t *tl_net_addr_to_text(const tl_net_addr_t *address, int32_t type, rope_t *text);
// Same family and same address bytes (4 or 16); ports and IPv6 scopes are ignored.
bool tl_net_addr_equal(const tl_net_addr_t *a, const tl_net_addr_t *b);
// True for a loop-back address of this host: any of 127.0.0.0/8, ::1, and the IPv4
// ones written as IPv6 (::ffff:127.x.y.z).
bool tl_net_addr_is_loopback(const tl_net_addr_t *address);
// Accepts only a numeric host text: sets `text` to its numeric form and `*family`
// to its family and answers true; false (nothing changed) on any failure.
bool tl_net_addr_numeric_text(const char *host, rope_t *text, int32_t *family);
// Resolves the local host's name with name lookup for `family` (as
// `tl_net_addr_resolve`). A failing host-name query asserts "gethostname() failed
// (errno=%d).".
[[nodiscard]] errstack_t *tl_net_addr_resolve_local(int32_t family, tl_net_addr_t **out);
// Sets `name` to the local host's name found by resolving it and looking its
// address up again. When resolving fails the rope holds the name as the system
// reports it and the resolver's error is returned; a failed reverse lookup returns
// its error with "Error converting local network address.".
[[nodiscard]] errstack_t *tl_net_addr_local_name(rope_t *name);

// Stamps the freed magic words and frees the record; NULL is ignored.
void tl_net_addr_destroy(tl_net_addr_t *address);
// Asserts "NULL network address object!", "Invalid header magic", "Invalid footer magic".
void tl_net_addr_check(const tl_net_addr_t *address);
