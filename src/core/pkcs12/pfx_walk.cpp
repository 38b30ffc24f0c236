#include "pkcs12/pfx_walk.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pkcs12.h>

#include "crypto/crypto_providers.h"
#include "crypto/der.h"
#include "crypto/old_password_encoding.h"
#include "crypto/pbes2_sha3.h"
#include "pkcs12/pbmac1.h"
#include "text/text.h"
#include "work/side_by_side.h"
#include "work/work_cost.h"
#include "x509/certificate.h"
#include "x509/key_size.h"
#include "x509/named_curve.h"

namespace pfx {

[[noreturn]] void throw_pkcs12_error(std::string_view what_failed)
{
    throw Pkcs12Error(drain_openssl_errors(what_failed));
}

namespace {

using der::Bytes;

// Bytes that carried certificates and bags point into, wiped when the last of them goes: a part may hold a key
// in the clear.
struct WipedBuffer {
    std::vector<unsigned char> bytes;
    explicit WipedBuffer(std::vector<unsigned char> taken) : bytes(std::move(taken)) {}
    WipedBuffer(const unsigned char* data, std::size_t size) : bytes(data, data + size) {}
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;
    ~WipedBuffer() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    Bytes span() const { return der::bytes_of(bytes); }
};

// A decrypted part as OpenSSL hands it over, taken as it is and wiped when the last certificate pointing into it
// goes.
struct OpenSslPlaintext {
    unsigned char* data;
    std::size_t size;
    OpenSslPlaintext(unsigned char* taken, int length) : data(taken), size(static_cast<std::size_t>(length)) {}
    OpenSslPlaintext(const OpenSslPlaintext&) = delete;
    OpenSslPlaintext& operator=(const OpenSslPlaintext&) = delete;
    ~OpenSslPlaintext() { OPENSSL_clear_free(data, size); }
    Bytes span() const { return {data, size}; }
};

// Java's trusted-certificate attribute, which keytool puts on the certificate of a trusted-certificate entry.
constexpr const char* java_trusted_oid = "2.16.840.1.113894.746875.1.1";

// The DER of the object identifiers the fast paths below look for.
constexpr unsigned char pkcs7_data_oid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
constexpr unsigned char safe_contents_bag_oid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x06};
constexpr unsigned char certificate_bag_oid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x03};
constexpr unsigned char x509_certificate_oid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x16, 0x01};

bool equals(Bytes bytes, std::span<const unsigned char> expected)
{
    return bytes.size() == expected.size() && std::equal(bytes.begin(), bytes.end(), expected.begin());
}

bool has_java_trust(const PKCS12_SAFEBAG* bag)
{
    const STACK_OF(X509_ATTRIBUTE)* attributes = PKCS12_SAFEBAG_get0_attrs(bag);
    for (int index = 0; index < sk_X509_ATTRIBUTE_num(attributes); ++index) {
        const ASN1_OBJECT* oid = X509_ATTRIBUTE_get0_object(sk_X509_ATTRIBUTE_value(attributes, index));
        char text[64];
        if (OBJ_obj2txt(text, sizeof text, oid, 1) > 0 && std::string_view(text) == java_trusted_oid)
            return true;
    }
    return false;
}

// Windows' key-provider attributes of `bag`, into `details`.
void take_provider_attributes(const PKCS12_SAFEBAG* bag, Bag::Details& details)
{
    const STACK_OF(X509_ATTRIBUTE)* attributes = PKCS12_SAFEBAG_get0_attrs(bag);
    for (int index = 0; index < sk_X509_ATTRIBUTE_num(attributes); ++index) {
        X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(attributes, index);
        const int nid = OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attribute));
        if (nid != NID_ms_csp_name && nid != NID_LocalKeySet)
            continue;
        unsigned char* raw = nullptr;
        const int length = i2d_X509_ATTRIBUTE(attribute, &raw);
        const OpenSslBytesPtr owned(raw);
        if (length <= 0) {
            ERR_clear_error();
            continue;
        }
        details.provider_attributes.emplace_back(raw, raw + length);
        if (nid == NID_LocalKeySet) {
            details.local_machine_keyset = true;
            continue;
        }
        const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
        if (value != nullptr && value->type == V_ASN1_BMPSTRING) {
            const ASN1_STRING* text = value->value.bmpstring;
            details.csp_name =
                utf16be_to_utf8({ASN1_STRING_get0_data(text), static_cast<std::size_t>(ASN1_STRING_length(text))});
        }
    }
}

bool has_duplicate_attributes(const PKCS12_SAFEBAG* bag)
{
    const STACK_OF(X509_ATTRIBUTE)* attributes = PKCS12_SAFEBAG_get0_attrs(bag);
    const int count = sk_X509_ATTRIBUTE_num(attributes);
    for (int index = 0; index < count; ++index) {
        const ASN1_OBJECT* type = X509_ATTRIBUTE_get0_object(sk_X509_ATTRIBUTE_value(attributes, index));
        for (int other = index + 1; other < count; ++other) {
            if (OBJ_cmp(type, X509_ATTRIBUTE_get0_object(sk_X509_ATTRIBUTE_value(attributes, other))) == 0)
                return true;
        }
    }
    return false;
}

BagKind kind_of(const PKCS12_SAFEBAG* bag)
{
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
    case NID_keyBag: return BagKind::key;
    case NID_pkcs8ShroudedKeyBag: return BagKind::shrouded_key;
    case NID_certBag: return BagKind::certificate;
    case NID_crlBag: return BagKind::crl;
    case NID_secretBag: return BagKind::secret;
    case NID_safeContentsBag: return BagKind::nested;
    default: return BagKind::other;
    }
}

// The type a bag of `kind` usually has, which Bag::type() gives where the bag holds no details.
const std::string& usual_type(BagKind kind, bool x509)
{
    static const std::string key = "keyBag", shrouded = "pkcs8ShroudedKeyBag", certificate = "x509Certificate",
                             nested = "safeContentsBag", none;
    switch (kind) {
    case BagKind::key: return key;
    case BagKind::shrouded_key: return shrouded;
    case BagKind::certificate: return x509 ? certificate : none;
    case BagKind::nested: return nested;
    default: return none;
    }
}

// What a decoded bag says about itself.
Bag describe_bag(const PKCS12_SAFEBAG* safebag, int depth)
{
    Bag bag;
    bag.depth = static_cast<std::uint8_t>(depth);
    bag.kind = kind_of(safebag);
    Bag::Details details;
    details.type = object_name(PKCS12_SAFEBAG_get0_type(safebag));
    const ASN1_TYPE* name = PKCS12_SAFEBAG_get0_attr(safebag, NID_friendlyName);
    if (name != nullptr && name->type == V_ASN1_BMPSTRING) {
        const ASN1_STRING* text = name->value.bmpstring;
        details.friendly_name =
            utf16be_to_utf8({ASN1_STRING_get0_data(text), static_cast<std::size_t>(ASN1_STRING_length(text))});
    }
    const ASN1_TYPE* key_id = PKCS12_SAFEBAG_get0_attr(safebag, NID_localKeyID);
    if (key_id != nullptr && key_id->type == V_ASN1_OCTET_STRING) {
        const ASN1_STRING* id = key_id->value.octet_string;
        details.local_key_id.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(id)),
                                    static_cast<std::size_t>(ASN1_STRING_length(id)));
    }
    bag.attributes_well_formed = (name == nullptr || name->type == V_ASN1_BMPSTRING) &&
                                 (key_id == nullptr || key_id->type == V_ASN1_OCTET_STRING);
    if (bag.kind == BagKind::certificate || bag.kind == BagKind::secret) {
        // What the bag holds: the certificate's type, or the secret's.
        bag.x509 = PKCS12_SAFEBAG_get_bag_nid(safebag) == NID_x509Certificate;
        details.type = object_name(PKCS12_SAFEBAG_get0_bag_type(safebag));
    }
    if (bag.kind == BagKind::crl)
        bag.x509 = PKCS12_SAFEBAG_get_bag_nid(safebag) == NID_x509Crl;
    if (bag.kind == BagKind::certificate)
        bag.java_trusted = has_java_trust(safebag);
    if (bag.kind == BagKind::key || bag.kind == BagKind::shrouded_key)
        take_provider_attributes(safebag, details);
    bag.duplicate_attributes = has_duplicate_attributes(safebag);
    if (bag.kind == BagKind::shrouded_key) {
        const X509_SIG* encrypted = PKCS12_SAFEBAG_get0_pkcs8(safebag);
        const X509_ALGOR* scheme = nullptr;
        if (encrypted != nullptr)
            X509_SIG_get0(encrypted, &scheme, nullptr);
        if (scheme != nullptr)
            details.encryption = describe_encryption(scheme);
    }
    if (details.type != usual_type(bag.kind, bag.x509) || details.friendly_name || !details.local_key_id.empty() ||
        details.encryption || !details.provider_attributes.empty()) {
        bag.details = std::make_unique<Bag::Details>(std::move(details));
    }
    return bag;
}

// The certificate's octets inside a certificate bag's encoding, SafeBag { certBag, [0] { CertBag {
// x509Certificate, [0] { OCTET STRING } } } }, where they stand as one primitive string; nothing otherwise.
std::optional<Bytes> certificate_octets(Bytes bag)
{
    der::Cursor outer(bag);
    const auto safebag = outer.take(der::sequence);
    if (!safebag)
        return std::nullopt;
    der::Cursor fields(*safebag);
    const auto type = fields.take(der::object_identifier);
    const auto value = fields.take(der::context(0));
    if (!type || !equals(*type, certificate_bag_oid) || !value)
        return std::nullopt;
    der::Cursor cert_bag(*value);
    const auto inner = cert_bag.take(der::sequence);
    if (!inner)
        return std::nullopt;
    der::Cursor cert_fields(*inner);
    const auto cert_type = cert_fields.take(der::object_identifier);
    const auto cert_value = cert_fields.take(der::context(0));
    if (!cert_type || !equals(*cert_type, x509_certificate_oid) || !cert_value)
        return std::nullopt;
    der::Cursor octets(*cert_value);
    return octets.take(der::octet_string);
}

// The layout of a safe-contents bag, SafeBag { safeContentsBag, [0] { SafeContents }, attributes }, as far as
// walking into it needs: where the inner SafeContents element starts and what follows it.
struct NestedLayout {
    der::Header bag;      // the SafeBag's header
    Bytes type;           // the OID element, whole
    der::Header wrapper;  // the [0] header
    Bytes inner;          // the SafeContents element and everything after it to the end of the bag
};

std::optional<NestedLayout> nested_layout(Bytes rest)
{
    NestedLayout layout;
    const auto bag = der::read_header(rest);
    if (!bag || bag->identifier() != der::sequence)
        return std::nullopt;
    layout.bag = *bag;
    Bytes fields = rest.subspan(bag->size);
    if (bag->length)
        fields = fields.first(*bag->length);
    const auto type = der::read_header(fields);
    if (!type || type->identifier() != der::object_identifier || !type->length)
        return std::nullopt;
    layout.type = fields.first(type->size + *type->length);
    if (!equals(layout.type.subspan(type->size), safe_contents_bag_oid))
        return std::nullopt;
    fields = fields.subspan(layout.type.size());
    const auto wrapper = der::read_header(fields);
    if (!wrapper || wrapper->identifier() != der::context(0))
        return std::nullopt;
    layout.wrapper = *wrapper;
    layout.inner = fields.subspan(wrapper->size);
    return layout;
}

// One header on the way from a part's SafeContents down to a failing element, for OpenSSL to describe the failure
// in the words PKCS12_parse would have (see minimal_copy).
struct Enclosure {
    std::size_t offset = 0;  // of the header, in the part's bytes
    der::Header header;
    std::size_t path_child = 0;  // offset of the element inside it that leads to the failure
    bool drop_before = false;    // a SafeContents: the elements before that one are left out of the copy
};

// A copy of a part's contents that OpenSSL decodes exactly as far as the original and fails on in the same way,
// without the many elements before the failure: at each SafeContents on the way, the elements before the one
// that leads to the failure are left out, and the lengths of the headers around them made to fit. Elements in
// the indefinite-length form need no change. `replacement`, when given, stands for the innermost element (whose
// original ends at `replaced_end`).
void rebuild(std::span<const unsigned char> part, const std::vector<Enclosure>& chain, std::size_t level,
             std::size_t available_end, const std::vector<unsigned char>* replacement, std::size_t replaced_end,
             std::vector<unsigned char>& out)
{
    const Enclosure& at = chain[level];
    const std::size_t contents_start = at.offset + at.header.size;
    const std::size_t contents_end =
        at.header.length ? std::min(contents_start + *at.header.length, available_end) : available_end;
    std::vector<unsigned char> contents;
    if (!at.drop_before)
        contents.insert(contents.end(), part.begin() + static_cast<std::ptrdiff_t>(contents_start),
                        part.begin() + static_cast<std::ptrdiff_t>(at.path_child));
    if (level + 1 < chain.size()) {
        rebuild(part, chain, level + 1, contents_end, replacement, replaced_end, contents);
    } else if (replacement != nullptr) {
        contents.insert(contents.end(), replacement->begin(), replacement->end());
        contents.insert(contents.end(), part.begin() + static_cast<std::ptrdiff_t>(replaced_end),
                        part.begin() + static_cast<std::ptrdiff_t>(contents_end));
    } else {
        contents.insert(contents.end(), part.begin() + static_cast<std::ptrdiff_t>(at.path_child),
                        part.begin() + static_cast<std::ptrdiff_t>(contents_end));
    }
    const unsigned char identifier = part[at.offset];
    if (at.header.length) {
        der::append(out, identifier, der::bytes_of(contents));
    } else {
        // The identifier octets as they were (a high tag number takes several), then the indefinite length.
        out.insert(out.end(), part.begin() + static_cast<std::ptrdiff_t>(at.offset),
                   part.begin() + static_cast<std::ptrdiff_t>(at.offset + at.header.size));
        out.insert(out.end(), contents.begin(), contents.end());
    }
    if (at.header.length && contents_end < available_end)
        out.insert(out.end(), part.begin() + static_cast<std::ptrdiff_t>(contents_end),
                   part.begin() + static_cast<std::ptrdiff_t>(available_end));
}

// How a part's contents reached the walk, which decides the errors a failed decode adds (PKCS12_unpack_p7data
// or PKCS12_unpack_p7encdata).
enum class PartSource { data, decrypted };

// OpenSSL's account of why `copy`, a part's contents, does not decode as SafeContents, put on the error queue as
// the reader that meets the part puts it there. Returns false, leaving the queue empty, when it does decode.
bool raise_decode_failure(std::span<const unsigned char> copy, PartSource source)
{
    ERR_clear_error();
    if (copy.size() > static_cast<std::size_t>(INT_MAX))
        return false;
    const unsigned char* cursor = copy.data();
    SafeBagStackPtr decoded(reinterpret_cast<STACK_OF(PKCS12_SAFEBAG)*>(
        ASN1_item_d2i(nullptr, &cursor, static_cast<long>(copy.size()), ASN1_ITEM_rptr(PKCS12_SAFEBAGS))));
    if (decoded) {
        ERR_clear_error();
        return false;
    }
    if (source == PartSource::data)
        ERR_raise(ERR_LIB_ASN1, ASN1_R_DECODE_ERROR);
    else
        ERR_raise(ERR_LIB_PKCS12, PKCS12_R_DECODE_ERROR);
    return true;
}

// The size of the element at the start of `bytes`, end-of-contents included for the indefinite form; nothing
// when it is not well formed within them. Nesting deeper than OpenSSL decodes counts as not well formed.
std::optional<std::size_t> element_size(Bytes bytes, int depth = 0)
{
    if (depth > 30)
        return std::nullopt;
    const auto header = der::read_header(bytes);
    if (!header)
        return std::nullopt;
    if (header->length)
        return header->size + *header->length;
    std::size_t at = header->size;
    while (!der::at_end_of_contents(bytes.subspan(at))) {
        const auto inner = element_size(bytes.subspan(at), depth + 1);
        if (!inner)
            return std::nullopt;
        at += *inner;
    }
    return at + 2;
}

// The parts of the AuthenticatedSafe `safe` (a SEQUENCE OF ContentInfo) are counted before any is read: each is
// held until the end, and no real bundle has many.
void refuse_many_parts(Bytes safe, const WorkLimits& limits)
{
    const auto header = der::read_header(safe);
    if (!header || header->identifier() != der::sequence)
        return;
    const std::size_t start = header->size;
    const std::size_t end = header->length ? start + *header->length : safe.size();
    auto at_end = [&](std::size_t at) {
        const Bytes rest = safe.subspan(at, end - at);
        return header->length ? rest.empty() : der::at_end_of_contents(rest);
    };
    std::int64_t count = 0;
    for (std::size_t at = start; !at_end(at); ++count) {
        const auto size = element_size(safe.subspan(at, end - at));
        if (!size)
            break;
        at += *size;
    }
    if (count > limits.parts) {
        throw WorkRefused("the bundle has " + group_thousands(count) + " parts, more than this program reads (" +
                          group_thousands(limits.parts) + ")");
    }
}

// Takes a part's SafeContents apart one bag at a time: each bag is decoded by OpenSSL on its own (so that it is
// checked exactly as PKCS12_parse checks it) and let go once described; a safe-contents bag is walked into
// rather than decoded whole, so that no bag, nested or not, costs more than itself. X.509 certificates are kept
// as their bytes in the part's buffer.
class PartFramer {
public:
    // `stop`, where given, is asked between two bags whether the work is to stop (it throws Cancelled).
    PartFramer(Bytes part, std::shared_ptr<const void> owner, PartSource source, int nesting, Part& out,
               std::vector<CarriedCertificate>& certificates, ProgressTally* stop = nullptr,
               std::int64_t attributes = default_work_limits.attributes)
        : part_(part),
          owner_(std::move(owner)),
          source_(source),
          nesting_(nesting),
          out_(out),
          certificates_(certificates),
          stop_(stop),
          attributes_limit_(attributes)
    {}

    // Frames the whole part; false when it does not decode, with the reasons in `out.failure`.
    bool frame()
    {
        out_.storage.push_back(owner_);
        const std::size_t first_certificate = certificates_.size();
        const auto header = der::read_header(part_);
        // ASN1_item_d2i takes the first element and ignores what follows it.
        bool framed = false;
        if (!header || header->identifier() != der::sequence) {
            fail(nullptr, 0);
        } else {
            chain_.push_back({0, *header, header->size, true});
            framed = contents(0, 0, part_.size());
        }
        if (!mismatch_)
            return framed;
        out_.bags.clear();
        out_.empty_nested = 0;
        certificates_.resize(first_certificate, CarriedCertificate(nullptr, {}));
        return frame_with_openssl();
    }

private:
    // The children of the SafeContents at `chain_[level]`; false on failure (recorded).
    bool contents(std::size_t level, int depth, std::size_t bound)
    {
        const Enclosure container = chain_[level];
        const std::size_t start = container.offset + container.header.size;
        // An indefinite length ends at its end-of-contents, within what encloses it.
        const std::size_t end = container.header.length ? start + *container.header.length : bound;
        std::size_t at = start;
        for (;;) {
            if (stop_ != nullptr)
                stop_->check();
            chain_[level].path_child = at;
            const Bytes rest = part_.subspan(at, end - at);
            if (container.header.length && rest.empty())
                break;
            if (!container.header.length && der::at_end_of_contents(rest)) {
                at += 2;
                break;
            }
            const std::optional<NestedLayout> nested = nested_layout(rest);
            std::optional<std::size_t> consumed =
                nested ? walk_nested(level, depth, at, end, *nested) : leaf(level, depth, rest);
            if (!consumed)
                return false;
            at += *consumed;
        }
        consumed_ = at - container.offset;
        return true;
    }

    // A bag other than safe contents: decoded and described. Returns the bytes it took.
    std::optional<std::size_t> leaf(std::size_t level, int depth, Bytes rest)
    {
        refuse_many_attributes(rest);
        const unsigned char* cursor = rest.data();
        const SafeBagPtr safebag(d2i_PKCS12_SAFEBAG(nullptr, &cursor, static_cast<long>(rest.size())));
        if (!safebag) {
            fail(nullptr, 0);
            return std::nullopt;
        }
        const Bytes element = rest.first(static_cast<std::size_t>(cursor - rest.data()));
        Bag bag = describe_bag(safebag.get(), depth);
        bag.encoding = element;
        if (bag.kind == BagKind::certificate && bag.x509) {
            std::shared_ptr<const void> owner = owner_;
            std::optional<Bytes> octets = certificate_octets(element);
            if (!octets) {
                // Not in the one plain form (a string in pieces, say): the octets as OpenSSL decoded them.
                std::shared_ptr<const WipedBuffer> copy = copied_octets(safebag.get());
                if (!copy) {
                    fail(nullptr, 0);
                    return std::nullopt;
                }
                octets = copy->span();
                owner = std::move(copy);
            }
            CarriedCertificate carried(std::move(owner), *octets);
            set_attributes(safebag.get(), carried);
            bag.encoding = *octets;
            bag.certificate = certificates_.size();
            certificates_.push_back(std::move(carried));
        }
        static_cast<void>(level);
        out_.bags.push_back(std::move(bag));
        return element.size();
    }

    // A bag { type, [0] value, SET OF Attribute { type, SET OF value } } with more attributes (their values
    // counted) than the limits allow is refused before it is decoded. A bag in another form is left to the decoder.
    void refuse_many_attributes(Bytes rest)
    {
        der::Cursor outer(rest);
        const auto fields = outer.take(der::sequence);
        if (!fields)
            return;
        der::Cursor cursor(*fields);
        if (!cursor.skip() || !cursor.skip())
            return;
        const auto attributes = cursor.take(der::set);
        if (!attributes)
            return;
        std::int64_t count = 0;
        for (der::Cursor each(*attributes); !each.empty();) {
            if (stop_ != nullptr)
                stop_->check();
            const auto attribute = each.take(der::sequence);
            if (!attribute)
                return;
            der::Cursor attribute_fields(*attribute);
            const auto values = attribute_fields.skip() ? attribute_fields.take(der::set) : std::nullopt;
            ++count;
            for (der::Cursor value(values.value_or(Bytes{})); !value.empty() && value.skip();)
                ++count;
            if (count > attributes_limit_)
                break;
        }
        if (count > attributes_limit_) {
            throw WorkRefused("a bag in the bundle has more than " + group_thousands(attributes_limit_) +
                              " attributes (their values counted), more than this program reads");
        }
    }

    // A safe-contents bag at `at`: its inner SafeContents walked, then its own fields checked by OpenSSL on a copy
    // whose inner SafeContents is empty. Returns the bytes it took.
    std::optional<std::size_t> walk_nested(std::size_t level, int depth, std::size_t at, std::size_t end,
                                           const NestedLayout& layout)
    {
        if (depth >= nesting_) {
            // Deeper than any real bundle: a marker where the walk stops, which a reader refuses.
            Bag marker;
            marker.kind = BagKind::nested_too_deeply;
            marker.depth = static_cast<std::uint8_t>(depth + 1);
            out_.bags.push_back(std::move(marker));
            const auto size = element_size(part_.subspan(at, end - at));
            if (!size) {
                fail(nullptr, 0);
                return std::nullopt;
            }
            return *size;
        }
        const std::size_t wrapper_offset = at + layout.bag.size + layout.type.size();
        const std::size_t inner_offset = wrapper_offset + layout.wrapper.size;
        // Each definite length bounds what it encloses, as OpenSSL's decoder bounds it.
        const std::size_t bag_bound = layout.bag.length ? at + layout.bag.size + *layout.bag.length : end;
        const std::size_t wrapper_bound =
            layout.wrapper.length ? wrapper_offset + layout.wrapper.size + *layout.wrapper.length : bag_bound;
        if (wrapper_bound > bag_bound || inner_offset > wrapper_bound) {
            fail(nullptr, 0);
            return std::nullopt;
        }
        const auto inner = der::read_header(part_.subspan(inner_offset, wrapper_bound - inner_offset));
        if (!inner || inner->identifier() != der::sequence) {
            fail(nullptr, 0);
            return std::nullopt;
        }
        // The bag stands in the output before its contents; it is taken out again if they hold no entry.
        const std::size_t marker_index = out_.bags.size();
        out_.bags.push_back({});
        chain_.push_back({at, layout.bag, wrapper_offset, false});
        chain_.push_back({wrapper_offset, layout.wrapper, inner_offset, false});
        chain_.push_back({inner_offset, *inner, inner_offset + inner->size, true});
        if (!contents(chain_.size() - 1, depth + 1, wrapper_bound))
            return std::nullopt;
        const std::size_t inner_end = inner_offset + consumed_;
        chain_.resize(chain_.size() - 3);

        // The bag's end: from its header when definite; otherwise past the wrapper's end-of-contents, the
        // attributes and its own end-of-contents.
        std::size_t bag_end = 0;
        if (layout.bag.length) {
            bag_end = at + layout.bag.size + *layout.bag.length;
        } else {
            std::size_t cursor = inner_end;
            if (!layout.wrapper.length) {
                if (!(cursor <= bag_bound && der::at_end_of_contents(part_.subspan(cursor, bag_bound - cursor))))
                    return shell_failed(level, at, end);
                cursor += 2;
            }
            if (!(cursor <= bag_bound && der::at_end_of_contents(part_.subspan(cursor, bag_bound - cursor)))) {
                const auto attributes = element_size(part_.subspan(cursor, bag_bound - cursor));
                if (!attributes)
                    return shell_failed(level, at, end);
                cursor += *attributes;
            }
            if (!(cursor <= bag_bound && der::at_end_of_contents(part_.subspan(cursor, bag_bound - cursor))))
                return shell_failed(level, at, end);
            bag_end = cursor + 2;
        }
        if (bag_end < inner_end || bag_end > bag_bound)
            return shell_failed(level, at, end);

        // A bag with nothing but its type and its contents, each header in DER's one form, is well formed by
        // construction; anything else (attributes, another form) has its own fields checked by OpenSSL with its
        // contents left out.
        const std::size_t wrapper_end = wrapper_offset + layout.wrapper.size + layout.wrapper.length.value_or(0);
        if (layout.bag.length && layout.wrapper.length && inner->length && der::minimal_length(layout.bag) &&
            der::minimal_length(layout.wrapper) && der::minimal_length(*inner) && wrapper_end == inner_end &&
            bag_end == inner_end) {
            if (out_.bags.size() == marker_index + 1) {
                out_.bags.pop_back();
                ++out_.empty_nested;
            } else {
                Bag& nested = out_.bags[marker_index];
                nested.kind = BagKind::nested;
                nested.depth = static_cast<std::uint8_t>(depth);
            }
            return bag_end - at;
        }
        const std::vector<unsigned char> shell = shell_of(at, layout, inner_end, bag_end);
        const unsigned char* cursor = shell.data();
        const SafeBagPtr safebag(d2i_PKCS12_SAFEBAG(nullptr, &cursor, static_cast<long>(shell.size())));
        if (!safebag || static_cast<std::size_t>(cursor - shell.data()) != shell.size()) {
            ERR_clear_error();
            chain_[level].path_child = at;
            fail(&shell, bag_end);
            return std::nullopt;
        }
        if (out_.bags.size() == marker_index + 1) {
            // Safe contents that hold no entry: counted, not listed.
            out_.bags.pop_back();
            ++out_.empty_nested;
        } else {
            out_.bags[marker_index] = describe_bag(safebag.get(), depth);
            out_.bags[marker_index].kind = BagKind::nested;
        }
        return bag_end - at;
    }

    // The nested bag at `at` with an empty SafeContents in place of its own, everything else as it was.
    std::vector<unsigned char> shell_of(std::size_t at, const NestedLayout& layout, std::size_t inner_end,
                                        std::size_t bag_end) const
    {
        static const std::vector<unsigned char> empty_contents{der::sequence, 0x00};
        const std::size_t wrapper_offset = at + layout.bag.size + layout.type.size();
        const std::size_t inner_offset = wrapper_offset + layout.wrapper.size;
        const std::vector<Enclosure> chain{{at, layout.bag, wrapper_offset, false},
                                           {wrapper_offset, layout.wrapper, inner_offset, false}};
        std::vector<unsigned char> shell;
        rebuild(part_, chain, 0, bag_end, &empty_contents, inner_end, shell);
        return shell;
    }

    std::optional<std::size_t> shell_failed(std::size_t level, std::size_t at, std::size_t end)
    {
        static_cast<void>(end);
        chain_.resize(level + 1);
        chain_[level].path_child = at;
        fail(nullptr, 0);
        return std::nullopt;
    }

    // Records OpenSSL's account of the failure at the end of the current chain. When OpenSSL decodes the copy
    // after all (the framing here was stricter than OpenSSL), the whole part is decoded by OpenSSL instead.
    bool fail(const std::vector<unsigned char>* replacement, std::size_t replaced_end)
    {
        ERR_clear_error();
        std::vector<unsigned char> copy;
        if (chain_.empty()) {
            copy.assign(part_.begin(), part_.end());
        } else {
            rebuild(part_, chain_, 0, part_.size(), replacement, replaced_end, copy);
        }
        if (!raise_decode_failure(copy, source_) && !raise_decode_failure(part_, source_)) {
            // OpenSSL decodes what the framing here refused: the part is taken apart from OpenSSL's objects.
            mismatch_ = true;
            return false;
        }
        out_.failure = CapturedErrors::take();
        return false;
    }

    // The certificate's octets as OpenSSL decoded them, in a buffer of their own.
    static std::shared_ptr<const WipedBuffer> copied_octets(const PKCS12_SAFEBAG* safebag)
    {
        unsigned char* raw = nullptr;
        const int length = i2d_PKCS12_SAFEBAG(safebag, &raw);
        const OpenSslBytesPtr encoded(raw);
        if (length <= 0)
            return nullptr;
        const std::optional<Bytes> octets = certificate_octets({raw, static_cast<std::size_t>(length)});
        if (!octets)
            return nullptr;
        return std::make_shared<const WipedBuffer>(octets->data(), octets->size());
    }

    // The friendly name and key ID as PKCS12_parse gives them to the certificate.
    static void set_attributes(const PKCS12_SAFEBAG* safebag, CarriedCertificate& carried)
    {
        if (const ASN1_TYPE* key_id = PKCS12_SAFEBAG_get0_attr(safebag, NID_localKeyID);
            key_id != nullptr && key_id->type == V_ASN1_OCTET_STRING) {
            carried.set_local_key_id(
                std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(key_id->value.octet_string)),
                            static_cast<std::size_t>(ASN1_STRING_length(key_id->value.octet_string))));
        }
        if (const ASN1_TYPE* name = PKCS12_SAFEBAG_get0_attr(safebag, NID_friendlyName);
            name != nullptr && name->type == V_ASN1_BMPSTRING) {
            unsigned char* utf8 = nullptr;
            const int length = ASN1_STRING_to_UTF8(&utf8, name->value.bmpstring);
            const OpenSslBytesPtr owned(utf8);
            if (length >= 0)
                carried.set_alias(std::string(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length)));
            ERR_clear_error();
        }
    }

    // The part decoded by OpenSSL whole, where the framing here and OpenSSL disagree (it never should).
    bool frame_with_openssl()
    {
        ERR_clear_error();
        const unsigned char* cursor = part_.data();
        const SafeBagStackPtr bags(reinterpret_cast<STACK_OF(PKCS12_SAFEBAG)*>(
            ASN1_item_d2i(nullptr, &cursor, static_cast<long>(part_.size()), ASN1_ITEM_rptr(PKCS12_SAFEBAGS))));
        if (!bags) {
            ERR_raise(ERR_LIB_PKCS12, PKCS12_R_DECODE_ERROR);
            out_.failure = CapturedErrors::take();
            return false;
        }
        return flatten(bags.get(), 0);
    }

    bool flatten(const STACK_OF(PKCS12_SAFEBAG) * bags, int depth)
    {
        for (int index = 0; index < sk_PKCS12_SAFEBAG_num(bags); ++index) {
            if (stop_ != nullptr)
                stop_->check();
            const PKCS12_SAFEBAG* safebag = sk_PKCS12_SAFEBAG_value(bags, index);
            Bag bag = describe_bag(safebag, depth);
            if (bag.kind == BagKind::nested) {
                if (depth >= nesting_) {
                    Bag marker;
                    marker.kind = BagKind::nested_too_deeply;
                    marker.depth = static_cast<std::uint8_t>(depth + 1);
                    out_.bags.push_back(std::move(marker));
                    return true;
                }
                const std::size_t marker_index = out_.bags.size();
                out_.bags.push_back(std::move(bag));
                if (!flatten(PKCS12_SAFEBAG_get0_safes(safebag), depth + 1))
                    return false;
                if (out_.bags.size() == marker_index + 1) {
                    out_.bags.pop_back();
                    ++out_.empty_nested;
                }
                continue;
            }
            // The bag's encoding, in a buffer of its own, for keys to be decoded when taken.
            unsigned char* raw = nullptr;
            const int length = i2d_PKCS12_SAFEBAG(safebag, &raw);
            const OpenSslBytesPtr encoded(raw);
            if (length <= 0) {
                out_.failure = CapturedErrors::take();
                return false;
            }
            auto copy = std::make_shared<const WipedBuffer>(raw, static_cast<std::size_t>(length));
            bag.encoding = copy->span();
            out_.storage.push_back(copy);
            if (bag.kind == BagKind::certificate && bag.x509) {
                std::shared_ptr<const WipedBuffer> octets = copied_octets(safebag);
                if (!octets) {
                    ERR_raise(ERR_LIB_PKCS12, PKCS12_R_DECODE_ERROR);
                    out_.failure = CapturedErrors::take();
                    return false;
                }
                bag.encoding = octets->span();
                CarriedCertificate carried(octets, octets->span());
                set_attributes(safebag, carried);
                bag.certificate = certificates_.size();
                certificates_.push_back(std::move(carried));
            }
            out_.bags.push_back(std::move(bag));
        }
        return true;
    }

    Bytes part_;
    std::shared_ptr<const void> owner_;
    PartSource source_;
    int nesting_;
    Part& out_;
    std::vector<CarriedCertificate>& certificates_;
    ProgressTally* stop_;
    std::int64_t attributes_limit_;
    std::vector<Enclosure> chain_;
    bool mismatch_ = false;
    std::size_t consumed_ = 0;  // bytes of the SafeContents element last walked
};

// What a derivation under `scheme` fetches, fetched ahead (see fetch_ahead).
void fetch_ahead_for(const EncryptionInfo& scheme)
{
    // PBES2 names its PRF "hmacWithSHA256" and the like; the PKCS#12 schemes name the digest itself.
    constexpr std::string_view hmac_with = "hmacWith";
    std::string digest = scheme.prf;
    if (digest.starts_with("id-"))
        digest.erase(0, 3);
    if (digest.starts_with(hmac_with))
        digest.erase(0, hmac_with.size());
    const char* kdf = scheme.kdf == "PBKDF2" ? "PBKDF2" : scheme.kdf == "scrypt" ? "SCRYPT" : "PKCS12KDF";
    fetch_ahead(digest.c_str(), kdf, scheme.cipher.c_str());
}

std::int64_t mac_iterations(const PKCS12* p12)
{
    const ASN1_INTEGER* iterations = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, p12);
    // An absent count means one iteration (RFC 7292).
    return iterations == nullptr ? 1 : integer_value(iterations);
}

// The octets that a ContentInfo's fields, { type, [0] { OCTET STRING } }, wrap, where they stand as one primitive
// string; with `data_only`, only where the type is data.
std::optional<Bytes> wrapped_octets(Bytes content_info_fields, bool data_only)
{
    der::Cursor info(content_info_fields);
    const auto type = info.take(der::object_identifier);
    const auto wrapped = info.take(der::context(0));
    if (!type || !wrapped || (data_only && !equals(*type, pkcs7_data_oid)))
        return std::nullopt;
    der::Cursor octets(*wrapped);
    return octets.take(der::octet_string);
}

// The AuthenticatedSafe's octets inside a PFX's encoding, PFX { version, ContentInfo { data, [0] { OCTET STRING
// } }, ... }, where they stand as one primitive string; nothing otherwise.
std::optional<Bytes> authenticated_safe(Bytes pfx)
{
    der::Cursor outer(pfx);
    const auto fields = outer.take(der::sequence);
    if (!fields)
        return std::nullopt;
    der::Cursor cursor(*fields);
    const auto version = cursor.take(der::integer);
    const auto content = cursor.take(der::sequence);
    if (!version || !content)
        return std::nullopt;
    return wrapped_octets(*content, true);
}

// The octets of a data ContentInfo's encoding, ContentInfo { data, [0] { OCTET STRING } }, where they stand as
// one primitive string.
std::optional<Bytes> data_octets(Bytes content_info)
{
    der::Cursor outer(content_info);
    const auto fields = outer.take(der::sequence);
    if (!fields)
        return std::nullopt;
    return wrapped_octets(*fields, false);
}

// The ciphertext of an encrypted-data ContentInfo's encoding, ContentInfo { encryptedData, [0] { EncryptedData {
// version, EncryptedContentInfo { type, algorithm, [0] IMPLICIT OCTET STRING } } } }, where it stands as one
// primitive string.
std::optional<Bytes> encrypted_octets(Bytes content_info)
{
    der::Cursor outer(content_info);
    const auto fields = outer.take(der::sequence);
    if (!fields)
        return std::nullopt;
    der::Cursor info(*fields);
    if (!info.take(der::object_identifier))
        return std::nullopt;
    const auto wrapped = info.take(der::context(0));
    if (!wrapped)
        return std::nullopt;
    der::Cursor encrypted_data(*wrapped);
    const auto data = encrypted_data.take(der::sequence);
    if (!data)
        return std::nullopt;
    der::Cursor data_fields(*data);
    const auto version = data_fields.take(der::integer);
    const auto content = data_fields.take(der::sequence);
    if (!version || !content)
        return std::nullopt;
    der::Cursor content_fields(*content);
    if (!content_fields.take(der::object_identifier) || !content_fields.take(der::sequence))
        return std::nullopt;
    return content_fields.take(der::context_primitive(0));
}

// A key taken during unlock: decrypted and weighed, or why not. It is decoded when opened (PfxWalk::open_key),
// once its cost has been added to the whole.
struct TakenKey {
    SafeBagPtr bag;          // the key's bag, which holds a key in the clear
    Pkcs8InfoPtr decrypted;  // a shrouded key, decrypted
    const PKCS8_PRIV_KEY_INFO* info = nullptr;
    double cost = 0;  // decoding the key, as weighed
    CapturedErrors errors;
    std::exception_ptr refused;
};

// Decrypts (a shrouded key) the key of `bag` and weighs decoding it; `pass` as unlock found it.
TakenKey take_key(const Bag& bag, const char* pass, const WorkLimits& limits)
{
    TakenKey taken;
    try {
        const unsigned char* cursor = bag.encoding.data();
        taken.bag.reset(d2i_PKCS12_SAFEBAG(nullptr, &cursor, static_cast<long>(bag.encoding.size())));
        if (!taken.bag) {
            taken.errors = CapturedErrors::take();
            return taken;
        }
        if (bag.kind == BagKind::key) {
            taken.info = PKCS12_SAFEBAG_get0_p8inf(taken.bag.get());
        } else {
            const X509_SIG* encrypted = PKCS12_SAFEBAG_get0_pkcs8(taken.bag.get());
            const X509_ALGOR* scheme = nullptr;
            if (encrypted != nullptr)
                X509_SIG_get0(encrypted, &scheme, nullptr);
            if (scheme != nullptr && is_sha3_pbes2(scheme))
                taken.decrypted = sha3_pbes2_decrypt_key(encrypted, pass);
            else
                taken.decrypted.reset(PKCS12_decrypt_skey(taken.bag.get(), pass, -1));
            taken.info = taken.decrypted.get();
        }
        if (taken.info == nullptr) {
            taken.errors = CapturedErrors::take();
            return taken;
        }
        // The key's own size and group: refused here when the limits do not allow it, weighed for the whole.
        WorkAdmission weighing(limits, nullptr);
        weigh_private_key(taken.info, weighing, "the private key");
        taken.cost = weighing.weighed();
        taken.errors = CapturedErrors::take();
    } catch (const WorkRefused&) {
        taken.refused = std::current_exception();
        taken.info = nullptr;
    }
    return taken;
}

// The key weighed by take_key, decoded; null with OpenSSL's errors on the queue when it does not decode.
EvpPkeyPtr decode_key(const TakenKey& taken)
{
    taken.errors.raise_again();
    if (taken.info == nullptr)
        return nullptr;
    EvpPkeyPtr key(EVP_PKCS82PKEY(taken.info));
    name_explicit_curve(key.get());
    return key;
}

// How many certificates one step checks: enough that a step costs far more than starting it.
constexpr std::size_t certificates_per_step = 64;

}  // namespace

struct PfxWalk::State {
    explicit State(const WorkLimits& work_limits) : limits(work_limits) {}

    WorkLimits limits;
    std::shared_ptr<const WipedBuffer> file;  // the bundle's bytes, which data parts point into
    std::optional<Bytes> authenticated_safe;  // in `file`, what the MAC covers, where it stands as one string
    std::size_t authenticated_bytes = 0;
    // The MAC as the bundle gives it, checked here over `authenticated_safe` (see verify_mac); `p12` is the bundle
    // decoded by OpenSSL, kept only where the walk leaves the MAC or the parts to OpenSSL.
    struct Mac {
        const EVP_MD* digest = nullptr;
        EVP_MD* fetched = nullptr;
        std::vector<unsigned char> salt;
        std::vector<unsigned char> value;
        int iterations = 1;
        Mac() = default;
        Mac(const Mac&) = delete;
        Mac& operator=(const Mac&) = delete;
        ~Mac() { EVP_MD_free(fetched); }
    };
    std::unique_ptr<Mac> mac;
    // A PBMAC1 MAC, checked here as OpenSSL 3.0 cannot.
    std::unique_ptr<Pbmac1> pbmac1;
    // Why the MAC cannot be computed at all (an algorithm this program lacks), said instead of a wrong password.
    std::string mac_refusal;
    // What the MAC covers where it does not stand as one string in the file: the bundle encoded again.
    std::shared_ptr<const WipedBuffer> reencoded;
    Pkcs12Ptr p12;
    bool contents_readable = false;
    CapturedErrors contents_failure;

    // An encrypted part as read: its scheme and ciphertext, or (for one OpenSSL reads in another way) the object
    // itself, left to PKCS12_unpack_p7encdata.
    struct Encrypted {
        X509AlgorPtr algorithm;
        Bytes ciphertext;
        std::shared_ptr<const void> ciphertext_owner;
        Pkcs7Ptr unusual;
    };
    std::map<std::size_t, Encrypted> encrypted;
    std::vector<std::vector<CarriedCertificate>> part_certificates;

    std::optional<SecretBytes> password;
    const char* pass = nullptr;  // what the contents are encrypted with, as unlock found it
    std::unique_ptr<WorkAdmission> admission;
    std::unique_ptr<ProgressTally> tally;
    std::map<const Bag*, TakenKey> keys;
    // Certificates that did not decode, by part and index in the part.
    std::map<std::pair<std::size_t, std::size_t>, CapturedErrors> certificate_failures;
};

namespace {

// Refuses a certificate with more extensions than the limits allow before it is decoded.
void refuse_many_extensions(Bytes certificate, const WorkLimits& limits)
{
    const std::int64_t extensions = extension_count(certificate);
    if (extensions > limits.extensions) {
        throw WorkRefused("a certificate in the bundle has " + group_thousands(extensions) +
                          " extensions, more than this program reads (" + group_thousands(limits.extensions) + ")");
    }
}

// Checks certificates [first, end) of `certificates` as PKCS12_parse decodes them (without their public keys,
// see decode_carried_certificate); the first that fails is recorded with its errors and ends the step. One that
// encodes again to other bytes (a non-DER encoding OpenSSL accepts) is written as OpenSSL would write it.
bool check_certificates(std::vector<CarriedCertificate>& certificates, std::size_t first, std::size_t end,
                        std::size_t base, std::mutex& mutex, std::map<std::size_t, CapturedErrors>& failures,
                        ProgressTally& stop, const WorkLimits& limits)
{
    for (std::size_t index = first; index < end; ++index) {
        stop.check();
        CarriedCertificate& carried = certificates[index];
        refuse_many_extensions(carried.der(), limits);
        const X509Ptr decoded = decode_carried_certificate(carried.der());
        if (!decoded) {
            CapturedErrors errors = CapturedErrors::take();
            const std::lock_guard lock(mutex);
            failures.emplace(base + index, std::move(errors));
            return false;
        }
        const int length = i2d_X509(decoded.get(), nullptr);
        if (length <= 0 || static_cast<std::size_t>(length) != carried.der().size() ||
            !same_encoding(decoded.get(), carried.der())) {
            CarriedCertificate reencoded = CarriedCertificate::copy_of(decoded.get());
            reencoded.set_alias(carried.alias());
            reencoded.set_local_key_id(carried.local_key_id());
            carried = std::move(reencoded);
        }
    }
    return true;
}

}  // namespace

PfxWalk::PfxWalk(std::span<const unsigned char> der, const WorkLimits& limits)
    : PfxWalk(std::vector<unsigned char>(der.begin(), der.end()), limits)
{}

PfxWalk::PfxWalk(std::vector<unsigned char>&& der, const WorkLimits& limits) : state_(std::make_unique<State>(limits))
{
    load_crypto_providers();
    const CleanErrorQueue clean_queue;
    State& state = *state_;
    if (der.empty())
        throw_pkcs12_error("the file is empty");
    if (der.size() > static_cast<std::size_t>(LONG_MAX))
        throw_pkcs12_error("the file is too large to be a PKCS#12 bundle");
    state.file = std::make_shared<const WipedBuffer>(std::move(der));
    const Bytes file = state.file->span();
    const unsigned char* cursor = file.data();
    state.p12.reset(d2i_PKCS12(nullptr, &cursor, static_cast<long>(file.size())));
    if (!state.p12)
        throw_pkcs12_error("the data is not a DER-encoded PKCS#12 structure");

    PKCS12* p12 = state.p12.get();
    if (PKCS12_mac_present(p12) == 1) {
        const ASN1_OCTET_STRING* value = nullptr;
        const X509_ALGOR* digest = nullptr;
        const ASN1_OCTET_STRING* salt = nullptr;
        const ASN1_INTEGER* iterations = nullptr;
        PKCS12_get0_mac(&value, &digest, &salt, &iterations, p12);
        const ASN1_OBJECT* oid = nullptr;
        X509_ALGOR_get0(&oid, nullptr, nullptr, digest);
        mac_ = MacInfo{object_name(oid), mac_iterations(p12), salt != nullptr ? ASN1_STRING_length(salt) : 0, {}, 0};
        if (OBJ_obj2nid(oid) == NID_pbmac1) {
            // The MacData's own salt and count are not used: PBKDF2's parameters take their place.
            const Bytes carried = value != nullptr ? Bytes(ASN1_STRING_get0_data(value),
                                                           static_cast<std::size_t>(ASN1_STRING_length(value)))
                                                   : Bytes{};
            state.pbmac1 = std::make_unique<Pbmac1>(read_pbmac1(digest, carried));
            const Pbmac1& pbmac1 = *state.pbmac1;
            mac_ = MacInfo{pbmac1.hmac_digest.empty() ? pbmac1.hmac : pbmac1.hmac_digest, pbmac1.iterations,
                           static_cast<int>(pbmac1.salt.size()), pbmac1.prf, pbmac1.key_length};
            state.mac_refusal = pbmac1.refusal;
        }
        // What PKCS12_verify_mac computes, kept so that the bundle need not stay decoded: the digest as it
        // fetches it (GOST's digests, whose MAC key comes another way, are left to it), the salt, the count.
        auto mac = std::make_unique<State::Mac>();
        char name[80];
        const ErrorMark mark;
        if (OBJ_obj2txt(name, sizeof name, oid, 0) > 0)
            mac->fetched = EVP_MD_fetch(nullptr, name, nullptr);
        mac->digest = mac->fetched != nullptr ? mac->fetched : EVP_get_digestbynid(OBJ_obj2nid(oid));
        const int nid = mac->digest != nullptr ? EVP_MD_get_type(mac->digest) : NID_undef;
        const bool usual = mac->digest != nullptr && EVP_MD_get_size(mac->digest) > 0 && value != nullptr &&
                           salt != nullptr && nid != NID_id_GostR3411_94 && nid != NID_id_GostR3411_2012_256 &&
                           nid != NID_id_GostR3411_2012_512;
        if (mac->digest == nullptr && !state.pbmac1)
            state.mac_refusal =
                "the integrity MAC is made with " + mac_->digest + ", which this program cannot compute";
        if (usual) {
            mac->salt.assign(ASN1_STRING_get0_data(salt), ASN1_STRING_get0_data(salt) + ASN1_STRING_length(salt));
            mac->value.assign(ASN1_STRING_get0_data(value), ASN1_STRING_get0_data(value) + ASN1_STRING_length(value));
            mac->iterations = iterations == nullptr ? 1 : static_cast<int>(ASN1_INTEGER_get(iterations));
            state.mac = std::move(mac);
        }
    }

    // Failures from here on are kept to be raised where a reader reaches them, after the MAC check, in file order.
    state.authenticated_safe = authenticated_safe(file);
    state.authenticated_bytes = state.authenticated_safe ? state.authenticated_safe->size() : file.size();
    if (!state.authenticated_safe || !read_parts(*state.authenticated_safe)) {
        read_parts_from_objects();
    } else if (!mac_ || state.mac || state.pbmac1) {
        // Nothing left for the decoded bundle to do: it would only hold the file a second time.
        state.p12.reset();
    }
    ERR_clear_error();
}

bool PfxWalk::verify_mac(const char* pass, int length)
{
    State& state = *state_;
    if (state.pbmac1) {
        // The same bytes as the classic MAC: the AuthenticatedSafe's octets.
        if (!state.authenticated_safe && !state.reencoded) {
            if (!state.p12) {
                const unsigned char* cursor = state.file->span().data();
                state.p12.reset(d2i_PKCS12(nullptr, &cursor, static_cast<long>(state.file->span().size())));
            }
            unsigned char* raw = nullptr;
            const int encoded = state.p12 ? i2d_PKCS12(state.p12.get(), &raw) : 0;
            const OpenSslBytesPtr owned(raw);
            if (encoded > 0)
                state.reencoded = std::make_shared<const WipedBuffer>(raw, static_cast<std::size_t>(encoded));
        }
        const std::optional<Bytes> covered = state.authenticated_safe ? state.authenticated_safe
                                             : state.reencoded        ? authenticated_safe(state.reencoded->span())
                                                                      : std::nullopt;
        if (!covered) {
            ERR_raise(ERR_LIB_PKCS12, PKCS12_R_MAC_GENERATION_ERROR);
            return false;
        }
        const std::size_t pass_length = pass == nullptr ? 0
                                        : length < 0    ? std::strlen(pass)
                                                        : static_cast<std::size_t>(length);
        return pbmac1_verifies(*state.pbmac1, pass, pass_length, *covered);
    }
    if (!state.mac || !state.authenticated_safe) {
        // Left to OpenSSL, on the bundle decoded again where it was let go.
        if (!state.p12) {
            const unsigned char* cursor = state.file->span().data();
            state.p12.reset(d2i_PKCS12(nullptr, &cursor, static_cast<long>(state.file->span().size())));
        }
        return state.p12 && PKCS12_verify_mac(state.p12.get(), pass, length) == 1;
    }
    // PKCS12_verify_mac's computation: the MAC key from the password (UTF-8, as OpenSSL 3 takes it) with the
    // PKCS#12 KDF, then the HMAC of the AuthenticatedSafe's bytes.
    const State::Mac& mac = *state.mac;
    const int size = EVP_MD_get_size(mac.digest);
    unsigned char key[EVP_MAX_MD_SIZE];
    unsigned char computed[EVP_MAX_MD_SIZE];
    unsigned int computed_length = 0;
    const bool derived = PKCS12_key_gen_utf8_ex(pass, length, const_cast<unsigned char*>(mac.salt.data()),
                                                static_cast<int>(mac.salt.size()), PKCS12_MAC_ID, mac.iterations, size,
                                                key, mac.digest, nullptr, nullptr) == 1;
    const bool hashed = derived && HMAC(mac.digest, key, size, state.authenticated_safe->data(),
                                        state.authenticated_safe->size(), computed, &computed_length) != nullptr;
    OPENSSL_cleanse(key, sizeof key);
    if (!hashed) {
        ERR_raise(ERR_LIB_PKCS12, PKCS12_R_MAC_GENERATION_ERROR);
        return false;
    }
    return computed_length == mac.value.size() && CRYPTO_memcmp(computed, mac.value.data(), computed_length) == 0;
}

bool PfxWalk::read_parts(der::Bytes safe)
{
    State& state = *state_;
    // PKCS12_unpack_authsafes: a SEQUENCE OF ContentInfo, each taken here on its own.
    const auto header = der::read_header(safe);
    if (!header || header->identifier() != der::sequence)
        return false;
    const std::size_t start = header->size;
    const std::size_t end = header->length ? start + *header->length : safe.size();
    auto at_end = [&](std::size_t at) {
        const Bytes rest = safe.subspan(at, end - at);
        return header->length ? rest.empty() : der::at_end_of_contents(rest);
    };
    refuse_many_parts(safe, state.limits);
    for (std::size_t at = start; !at_end(at);) {
        const Bytes rest = safe.subspan(at, end - at);
        const auto element_header = der::read_header(rest);
        if (element_header && element_header->length &&
            add_fast_part(rest.first(element_header->size + *element_header->length))) {
            at += element_header->size + *element_header->length;
            continue;
        }
        const unsigned char* cursor = rest.data();
        Pkcs7Ptr content(d2i_PKCS7(nullptr, &cursor, static_cast<long>(rest.size())));
        if (!content) {
            // OpenSSL's account, from a copy that starts at the failing element; the whole when they disagree.
            ERR_clear_error();
            std::vector<unsigned char> copy;
            if (header->length) {
                der::append(copy, der::sequence, rest);
            } else {
                copy.assign(safe.begin(), safe.begin() + static_cast<std::ptrdiff_t>(header->size));
                copy.insert(copy.end(), rest.begin(), rest.end());
            }
            const unsigned char* copy_cursor = copy.data();
            Pkcs7StackPtr decoded(reinterpret_cast<STACK_OF(PKCS7)*>(ASN1_item_d2i(
                nullptr, &copy_cursor, static_cast<long>(copy.size()), ASN1_ITEM_rptr(PKCS12_AUTHSAFES))));
            if (decoded)
                return false;
            ERR_raise(ERR_LIB_ASN1, ASN1_R_DECODE_ERROR);
            state.contents_failure = CapturedErrors::take();
            parts_.clear();
            state.encrypted.clear();
            state.part_certificates.clear();
            return true;
        }
        const Bytes element = rest.first(static_cast<std::size_t>(cursor - rest.data()));
        add_part(content, element);
        at += element.size();
    }
    state.contents_readable = true;
    return true;
}

bool PfxWalk::add_fast_part(der::Bytes element)
{
    // A data or encrypted-data ContentInfo in the plain form every producer writes, each field checked as
    // OpenSSL's decoder checks it; anything else is left to d2i_PKCS7.
    static constexpr unsigned char encrypted_data_oid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x06};
    der::Cursor outer(element);
    const auto fields = outer.take(der::sequence);
    if (!fields)
        return false;
    der::Cursor info(*fields);
    const auto type = info.take(der::object_identifier);
    const auto wrapped = info.take(der::context(0));
    if (!type || !wrapped || !info.empty())
        return false;
    State& state = *state_;
    if (equals(*type, pkcs7_data_oid)) {
        der::Cursor content(*wrapped);
        const auto octets = content.take(der::octet_string);
        if (!octets || !content.empty())
            return false;
        Part& part = parts_.emplace_back();
        state.part_certificates.emplace_back();
        part.kind = PartKind::data;
        frame_data_part(part, *octets, state.file);
        return true;
    }
    if (!equals(*type, encrypted_data_oid))
        return false;
    der::Cursor content(*wrapped);
    const auto data = content.take(der::sequence);
    if (!data || !content.empty())
        return false;
    der::Cursor data_fields(*data);
    const auto version = data_fields.take(der::integer);
    const auto encrypted_content = data_fields.take(der::sequence);
    if (!version || !encrypted_content || !data_fields.empty() || version->empty() ||
        (version->size() > 1 &&
         (((*version)[0] == 0x00 && (*version)[1] < 0x80) || ((*version)[0] == 0xFF && (*version)[1] >= 0x80)))) {
        return false;
    }
    der::Cursor content_fields(*encrypted_content);
    const auto content_type = content_fields.take_whole(der::object_identifier);
    const auto algorithm = content_fields.take_whole(der::sequence);
    const auto ciphertext = content_fields.take(der::context_primitive(0));
    if (!content_type || !algorithm || !ciphertext || !content_fields.empty())
        return false;
    const ErrorMark mark;
    const unsigned char* cursor = content_type->data();
    const OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free> oid(
        d2i_ASN1_OBJECT(nullptr, &cursor, static_cast<long>(content_type->size())));
    cursor = algorithm->data();
    X509AlgorPtr scheme(d2i_X509_ALGOR(nullptr, &cursor, static_cast<long>(algorithm->size())));
    if (!oid || !scheme || cursor != algorithm->data() + algorithm->size())
        return false;
    const std::size_t index = parts_.size();
    Part& part = parts_.emplace_back();
    state.part_certificates.emplace_back();
    part.kind = PartKind::encrypted;
    part.encryption = describe_encryption(scheme.get());
    State::Encrypted& encrypted = state.encrypted[index];
    encrypted.algorithm = std::move(scheme);
    encrypted.ciphertext = *ciphertext;
    encrypted.ciphertext_owner = state.file;
    return true;
}

void PfxWalk::frame_data_part(Part& part, der::Bytes octets, std::shared_ptr<const void> owner)
{
    State& state = *state_;
    PartFramer framer(octets, std::move(owner), PartSource::data, state.limits.nesting, part,
                      state.part_certificates[static_cast<std::size_t>(&part - parts_.data())], nullptr,
                      state.limits.attributes);
    part.opened = framer.frame();
}

void PfxWalk::read_parts_from_objects()
{
    State& state = *state_;
    parts_.clear();
    state.encrypted.clear();
    state.part_certificates.clear();
    ERR_clear_error();
    // The parts are counted here too, before OpenSSL decodes them all (an AuthenticatedSafe in BER, whose octets
    // stand in pieces): from the bundle written again as DER, whose octets OpenSSL joins into one string.
    {
        unsigned char* raw = nullptr;
        const int length = i2d_PKCS12(state.p12.get(), &raw);
        const OpenSslBytesPtr encoded(raw);
        const std::optional<Bytes> safe =
            length > 0 ? authenticated_safe({raw, static_cast<std::size_t>(length)}) : std::nullopt;
        ERR_clear_error();
        if (safe)
            refuse_many_parts(*safe, state.limits);
    }
    Pkcs7StackPtr safes(PKCS12_unpack_authsafes(state.p12.get()));
    if (!safes) {
        state.contents_failure = CapturedErrors::take();
        state.contents_readable = false;
        return;
    }
    for (int index = 0; index < sk_PKCS7_num(safes.get()); ++index) {
        Pkcs7Ptr content(sk_PKCS7_value(safes.get(), index));
        sk_PKCS7_set(safes.get(), index, nullptr);
        add_part(content, {});
    }
    state.contents_readable = true;
}

void PfxWalk::add_part(Pkcs7Ptr& content, der::Bytes element)
{
    State& state = *state_;
    const std::size_t index = parts_.size();
    Part& part = parts_.emplace_back();
    state.part_certificates.emplace_back();
    switch (OBJ_obj2nid(content->type)) {
    case NID_pkcs7_data: {
        part.kind = PartKind::data;
        std::optional<Bytes> octets = element.empty() ? std::nullopt : data_octets(element);
        std::shared_ptr<const void> owner = state.file;
        if (!octets && content->d.data != nullptr) {
            auto copy = std::make_shared<const WipedBuffer>(
                ASN1_STRING_get0_data(content->d.data), static_cast<std::size_t>(ASN1_STRING_length(content->d.data)));
            octets = copy->span();
            owner = std::move(copy);
        }
        if (!octets) {
            // PKCS12_unpack_p7data says why.
            const SafeBagStackPtr none(PKCS12_unpack_p7data(content.get()));
            part.failure = CapturedErrors::take();
            break;
        }
        frame_data_part(part, *octets, std::move(owner));
        break;
    }
    case NID_pkcs7_encrypted: {
        part.kind = PartKind::encrypted;
        State::Encrypted& encrypted = state.encrypted[index];
        const auto* data = content->d.encrypted;
        if (data == nullptr || data->enc_data == nullptr || data->enc_data->algorithm == nullptr ||
            data->enc_data->enc_data == nullptr) {
            encrypted.unusual = std::move(content);
            break;
        }
        part.encryption = describe_encryption(data->enc_data->algorithm);
        encrypted.algorithm.reset(X509_ALGOR_dup(data->enc_data->algorithm));
        const std::optional<Bytes> ciphertext = element.empty() ? std::nullopt : encrypted_octets(element);
        if (ciphertext &&
            ciphertext->size() == static_cast<std::size_t>(ASN1_STRING_length(data->enc_data->enc_data))) {
            encrypted.ciphertext = *ciphertext;
            encrypted.ciphertext_owner = state.file;
        } else {
            auto copy = std::make_shared<const WipedBuffer>(
                ASN1_STRING_get0_data(data->enc_data->enc_data),
                static_cast<std::size_t>(ASN1_STRING_length(data->enc_data->enc_data)));
            encrypted.ciphertext = copy->span();
            encrypted.ciphertext_owner = std::move(copy);
        }
        if (!encrypted.algorithm)
            encrypted.unusual = std::move(content);
        break;
    }
    case NID_pkcs7_enveloped: part.kind = PartKind::enveloped; break;
    default: part.kind = PartKind::other; break;
    }
    ERR_clear_error();
}

PfxWalk::PfxWalk(PfxWalk&&) noexcept = default;
PfxWalk& PfxWalk::operator=(PfxWalk&&) noexcept = default;
PfxWalk::~PfxWalk() = default;

bool PfxWalk::contents_readable() const
{
    return state_->contents_readable;
}

void PfxWalk::raise_contents_failure() const
{
    state_->contents_failure.raise_again();
}

const std::string& Bag::type() const
{
    return details ? details->type : usual_type(kind, x509);
}

const std::optional<std::string>& Bag::friendly_name() const
{
    static const std::optional<std::string> none;
    return details ? details->friendly_name : none;
}

const std::optional<std::string>& Bag::csp_name() const
{
    static const std::optional<std::string> none;
    return details ? details->csp_name : none;
}

const std::vector<std::vector<unsigned char>>& Bag::provider_attributes() const
{
    static const std::vector<std::vector<unsigned char>> none;
    return details ? details->provider_attributes : none;
}

const std::string& Bag::local_key_id() const
{
    static const std::string none;
    return details ? details->local_key_id : none;
}

const CarriedCertificate& PfxWalk::certificate(std::size_t part, const Bag& bag) const
{
    return state_->part_certificates.at(part).at(bag.certificate);
}

bool PfxWalk::mac_accepts(const std::optional<SecretBytes>& password, WorkProgress* progress)
{
    if (!mac_)
        return false;
    const CleanErrorQueue clean_queue;
    refuse_unverifiable_mac();
    // PBMAC1 takes a null password as the empty string: one try settles it.
    const bool empty_pass = !password || password->empty();
    const bool two_tries = empty_pass && !state_->pbmac1;
    WorkAdmission admission(state_->limits, progress);
    for (int tries = two_tries ? 2 : 1; tries > 0; --tries) {
        weigh_mac(admission);
        admission.add(bytes_microseconds(state_->authenticated_bytes));
    }
    admission.admit();
    if (empty_pass)
        return verify_mac(nullptr, 0) || (two_tries && verify_mac("", 0));
    if (verify_mac(password->data(), -1))
        return true;
    if (!has_non_ascii(*password))
        return false;
    // OpenSSL's old encoding of the password, a try of its own.
    weigh_mac(admission);
    admission.add(bytes_microseconds(state_->authenticated_bytes));
    admission.admit();
    return verify_mac(pfx::old_password_encoding(*password).data(), -1);
}

void PfxWalk::unlock(const std::optional<SecretBytes>& password, KeysWanted keys, WorkProgress* progress)
{
    old_password_encoding_ = false;
    const bool may_retry = password && has_non_ascii(*password);
    try {
        unlock_as_given(password, keys, progress);
        if (!may_retry || mac_ || !first_decryption_failed())
            return;
    } catch (const Pkcs12Error& failure) {
        if (!may_retry || !failure.wrong_password())
            throw;
    }
    // Unlocked again where it stands: a MAC that refused the password left the contents as read, and without a
    // MAC nothing after the first failure was worked on.
    unlock_as_given(pfx::old_password_encoding(*password), keys, progress);
    old_password_encoding_ = mac_.has_value() || !first_decryption_failed();
}

bool PfxWalk::first_decryption_failed() const
{
    // The first of the contents that the password decrypts, in file order: an encrypted part or a shrouded key.
    for (const Part& part : parts_) {
        if (part.kind == PartKind::encrypted)
            return !part.opened;
        for (const Bag& bag : part.bags) {
            if (bag.kind != BagKind::shrouded_key)
                continue;
            const auto found = state_->keys.find(&bag);
            return found != state_->keys.end() && found->second.info == nullptr && !found->second.refused;
        }
    }
    return false;
}

void PfxWalk::unlock_as_given(const std::optional<SecretBytes>& password, KeysWanted keys, WorkProgress* progress)
{
    const CleanErrorQueue clean_queue;
    State& state = *state_;
    state.password.reset();
    if (password)
        state.password.emplace(password->view());
    const char* pass = state.password ? state.password->data() : nullptr;
    const bool empty_pass = pass == nullptr || *pass == '\0';
    state.admission = std::make_unique<WorkAdmission>(state.limits, progress);
    state.tally = std::make_unique<ProgressTally>(progress, *state.admission);
    WorkAdmission& admission = *state.admission;

    // Admission: every cost visible now, before any of it is spent. The contents of encrypted parts are weighed by
    // their size until they are open; a key inside them is weighed when it is taken.
    double mac_cost = 0;
    if (mac_) {
        refuse_unverifiable_mac();
        mac_cost = weigh_mac(admission);
        // An empty or absent password is tried twice, as a null and as an empty one (PBMAC1 takes both as the
        // empty string: once).
        if (empty_pass && !state.pbmac1)
            weigh_mac(admission);
        admission.add(bytes_microseconds(state.authenticated_bytes));
    }
    std::vector<double> part_costs(parts_.size(), 0);
    std::vector<const Bag*> keys_ahead;
    std::size_t certificates = 0;
    std::uint64_t certificate_bytes = 0;
    for (std::size_t index = 0; index < parts_.size(); ++index) {
        const Part& part = parts_[index];
        if (part.kind == PartKind::encrypted) {
            const auto found = state.encrypted.find(index);
            if (part.encryption)
                part_costs[index] = admission.derivation(*part.encryption, "the certificates' encryption");
            if (found != state.encrypted.end()) {
                // What the part may hold: at worst small certificates, each checked.
                const std::uint64_t size = found->second.ciphertext.size();
                admission.add(bytes_microseconds(size) + static_cast<double>(size) * 0.15);
            }
        }
        for (const Bag& bag : part.bags) {
            if (bag.kind == BagKind::certificate && bag.x509) {
                ++certificates;
                certificate_bytes += bag.encoding.size();
                admission.add(certificate_check_microseconds(bag.encoding.size()), 0, 1);
            }
            if (bag.kind != BagKind::key && bag.kind != BagKind::shrouded_key)
                continue;
            if (keys == KeysWanted::first && !keys_ahead.empty())
                continue;
            if (bag.kind == BagKind::shrouded_key)
                admission.derivation(bag.encryption() != nullptr ? *bag.encryption() : EncryptionInfo{},
                                     "the private key's encryption");
            admission.add(other_key_microseconds);
            keys_ahead.push_back(&bag);
        }
    }
    // Certificates are held as their bytes, the bundle once, and each decoded for a moment.
    admission.add(0, certificate_bytes + certificates * sizeof(CarriedCertificate));
    const std::size_t encrypted_parts = state.encrypted.size();
    admission.admit(static_cast<int>(1 + encrypted_parts + keys_ahead.size() +
                                     (certificates + certificates_per_step - 1) / certificates_per_step));
    ProgressTally& tally = *state.tally;

    // The MAC decides which password the contents are encrypted with when it is empty or absent: a null or an
    // empty one. It is tried first, alone.
    bool mac_pending = mac_.has_value();
    if (mac_ && empty_pass) {
        bool verified = verify_mac(nullptr, 0);
        pass = nullptr;
        tally.advance(mac_cost);
        if (!verified && !state.pbmac1) {
            verified = verify_mac("", 0);
            pass = "";
            tally.advance(mac_cost);
        }
        if (!verified)
            mac_failed();
        mac_pending = false;
    } else if (empty_pass) {
        pass = nullptr;
    }
    state.pass = pass;

    // Every step left is independent of the others: the MAC, each encrypted part, the keys and the certificates
    // of the parts that are not encrypted. They run side by side and results are taken in file order: a MAC that
    // does not verify, or any failure, stops everything after it.
    // Steps are listed in file order, which is the order in which their failures count.
    std::vector<Step> steps;
    bool mac_verified = false;
    CapturedErrors mac_errors;
    if (mac_pending) {
        steps.push_back({mac_cost, [&] {
                             mac_verified = verify_mac(pass, -1);
                             mac_errors = CapturedErrors::take();
                             return mac_verified;
                         }});
    }
    std::mutex failures_mutex;
    std::vector<std::map<std::size_t, CapturedErrors>> local_failures(parts_.size());
    std::vector<Part> opened(parts_.size());
    std::vector<std::vector<CarriedCertificate>> opened_certificates(parts_.size());
    const int nesting = state.limits.nesting;
    for (std::size_t index = 0; index < parts_.size(); ++index) {
        Part& part = parts_[index];
        if (part.kind == PartKind::encrypted) {
            const auto found = state.encrypted.find(index);
            if (found == state.encrypted.end())
                continue;
            State::Encrypted& encrypted = found->second;
            steps.push_back(
                {part_costs[index] + bytes_microseconds(encrypted.ciphertext.size()), [&, index, pass, nesting] {
                     Part& into = opened[index];
                     into.kind = PartKind::encrypted;
                     if (encrypted.unusual) {
                         // Left to OpenSSL, which says why it does not open.
                         const SafeBagStackPtr none(PKCS12_unpack_p7encdata(encrypted.unusual.get(), pass, -1));
                         into.failure = CapturedErrors::take();
                         return false;
                     }
                     unsigned char* plain = nullptr;
                     int plain_length = 0;
                     if (is_sha3_pbes2(encrypted.algorithm.get())) {
                         plain = sha3_pbes2_decrypt(encrypted.algorithm.get(), pass, encrypted.ciphertext.data(),
                                                    static_cast<int>(encrypted.ciphertext.size()), &plain_length);
                     } else if (PKCS12_pbe_crypt_ex(encrypted.algorithm.get(), pass, -1, encrypted.ciphertext.data(),
                                                    static_cast<int>(encrypted.ciphertext.size()), &plain,
                                                    &plain_length, 0, nullptr, nullptr) == nullptr) {
                         plain = nullptr;
                     }
                     if (plain == nullptr) {
                         into.failure = CapturedErrors::take();
                         return false;
                     }
                     // The plaintext is taken as OpenSSL made it, not copied: a part can be as large as the file.
                     auto buffer = std::make_shared<const OpenSslPlaintext>(plain, plain_length);
                     const Bytes bytes = buffer->span();
                     PartFramer framer(bytes, std::move(buffer), PartSource::decrypted, nesting, into,
                                       opened_certificates[index], &tally, state.limits.attributes);
                     into.opened = framer.frame();
                     return into.opened;
                 }});
            continue;
        }
        // A part that is not encrypted: its keys wanted and its certificates.
        std::size_t chunk_start = SIZE_MAX;
        std::vector<CarriedCertificate>& own = state.part_certificates[index];
        auto flush = [&](std::size_t end) {
            if (chunk_start == SIZE_MAX)
                return;
            const std::size_t first = chunk_start;
            double cost = 0;
            for (std::size_t at = first; at < end; ++at)
                cost += certificate_check_microseconds(own[at].der().size());
            std::map<std::size_t, CapturedErrors>& failures = local_failures[index];
            steps.push_back({cost, [&own, first, end, &failures_mutex, &failures, &tally, &state] {
                                 return check_certificates(own, first, end, 0, failures_mutex, failures, tally,
                                                           state.limits);
                             }});
            chunk_start = SIZE_MAX;
        };
        std::size_t local = 0;
        for (const Bag& bag : part.bags) {
            if (bag.kind == BagKind::certificate && bag.x509) {
                if (chunk_start == SIZE_MAX)
                    chunk_start = local;
                ++local;
                if (local - chunk_start == certificates_per_step)
                    flush(local);
            } else if (std::find(keys_ahead.begin(), keys_ahead.end(), &bag) != keys_ahead.end()) {
                flush(local);
                TakenKey* slot = &state.keys[&bag];
                const double cost = (bag.encryption() != nullptr ? derivation_microseconds(*bag.encryption()) : 0) +
                                    other_key_microseconds;
                steps.push_back({cost, [slot, &bag, pass, &state] {
                                     *slot = take_key(bag, pass, state.limits);
                                     return slot->info != nullptr;
                                 }});
            }
        }
        flush(local);
        // A part whose contents do not decode stops the reader there: nothing after it is worked on.
        if (part.kind == PartKind::data && !part.opened)
            break;
    }
    run_in_order(steps);

    if (mac_pending && !mac_verified) {
        mac_errors.raise_again();
        mac_failed();
    }
    // The encrypted parts as opened; a reader stops at the first part that does not open, later ones never reached.
    bool failed = false;
    for (std::size_t index = 0; index < parts_.size(); ++index) {
        Part& part = parts_[index];
        if (part.kind == PartKind::encrypted) {
            if (!failed) {
                part.opened = opened[index].opened;
                part.bags = std::move(opened[index].bags);
                part.empty_nested = opened[index].empty_nested;
                part.failure = std::move(opened[index].failure);
                part.storage = std::move(opened[index].storage);
                state.part_certificates[index] = std::move(opened_certificates[index]);
            }
        }
        failed = failed || (part.kind == PartKind::encrypted && !part.opened) ||
                 (part.kind == PartKind::data && !part.opened);
    }

    // The certificates of the encrypted parts, checked side by side, up to the first failure in file order.
    steps.clear();
    for (std::size_t index = 0; index < parts_.size(); ++index) {
        const Part& part = parts_[index];
        std::vector<CarriedCertificate>& own = state.part_certificates[index];
        if (part.kind == PartKind::encrypted && part.opened) {
            for (std::size_t first = 0; first < own.size(); first += certificates_per_step) {
                const std::size_t end = std::min(own.size(), first + certificates_per_step);
                double cost = 0;
                for (std::size_t at = first; at < end; ++at)
                    cost += certificate_check_microseconds(own[at].der().size());
                std::map<std::size_t, CapturedErrors>& failures = local_failures[index];
                steps.push_back({cost, [&own, first, end, &failures_mutex, &failures, &tally, &state] {
                                     return check_certificates(own, first, end, 0, failures_mutex, failures, tally,
                                                               state.limits);
                                 }});
            }
        }
        if ((part.kind == PartKind::data || part.kind == PartKind::encrypted) && !part.opened)
            break;
    }
    run_in_order(steps);
    for (std::size_t index = 0; index < parts_.size(); ++index) {
        for (auto& [local, errors] : local_failures[index])
            state.certificate_failures.emplace(std::pair{index, local}, std::move(errors));
    }
    state.tally->finish();
    // The encoded bundle and the file are let go where nothing points into them any longer: what the contents
    // hold stays in the parts, each keeping what it points into.
    state.p12.reset();
    state.file.reset();
    ERR_clear_error();
}

double PfxWalk::weigh_mac(WorkAdmission& admission) const
{
    if (state_->pbmac1)
        return admission.derivation(pbmac1_derivation(*state_->pbmac1), "the integrity MAC");
    return admission.mac(mac_->digest, mac_->iterations, "the integrity MAC");
}

void PfxWalk::refuse_unverifiable_mac() const
{
    // Not a wrong password: no password could be checked.
    if (!state_->mac_refusal.empty())
        throw Pkcs12Error(state_->mac_refusal);
}

void PfxWalk::run_in_order(std::vector<Step>& steps)
{
    if (steps.empty())
        return;
    if (steps.size() > 1) {
        if (state_->pbmac1)
            fetch_ahead(state_->pbmac1->prf_digest.c_str(), "PBKDF2", nullptr);
        else if (mac_)
            fetch_ahead(mac_->digest.c_str(), "PKCS12KDF", nullptr);
        for (const Part& part : parts_) {
            if (part.encryption)
                fetch_ahead_for(*part.encryption);
            for (const Bag& bag : part.bags) {
                if (bag.encryption() != nullptr)
                    fetch_ahead_for(*bag.encryption());
            }
        }
    }
    // Each step keeps its own outcome (a part opened or not, a key taken, a certificate's failure), which the walk
    // reads in file order and no further than the first failure: the index of that failure adds nothing to it.
    static_cast<void>(run_side_by_side(steps, *state_->tally));
}

void PfxWalk::weigh(double microseconds)
{
    if (microseconds <= 0 || !state_->admission)
        return;
    state_->admission->add(microseconds);
    state_->admission->admit();
}

void PfxWalk::advance(double microseconds)
{
    if (state_->tally)
        state_->tally->advance(microseconds);
}

void PfxWalk::check_stop()
{
    if (state_->tally)
        state_->tally->check();
}

void PfxWalk::release(std::size_t part)
{
    Part& released = parts_.at(part);
    released.bags.clear();
    released.bags.shrink_to_fit();
    released.storage.clear();
}

void PfxWalk::mac_failed()
{
    ERR_raise(ERR_LIB_PKCS12, PKCS12_R_MAC_VERIFY_FAILURE);
    throw Pkcs12Error(drain_openssl_errors("the integrity MAC does not match"), true);
}

bool PfxWalk::check_certificate(std::size_t part, const Bag& bag) const
{
    const auto found = state_->certificate_failures.find({part, bag.certificate});
    if (found == state_->certificate_failures.end())
        return true;
    found->second.raise_again();
    return false;
}

EvpPkeyPtr PfxWalk::open_key(const Bag& bag)
{
    State& state = *state_;
    WorkAdmission& admission = *state.admission;
    TakenKey taken;
    if (const auto found = state.keys.find(&bag); found != state.keys.end()) {
        taken = std::move(found->second);
        state.keys.erase(found);
    } else {
        if (bag.kind != BagKind::key && bag.kind != BagKind::shrouded_key)
            return nullptr;
        // A key not taken during unlock (inside an encrypted part, or not wanted then): weighed and taken now.
        double cost = other_key_microseconds;
        if (bag.kind == BagKind::shrouded_key)
            cost += admission.derivation(bag.encryption() != nullptr ? *bag.encryption() : EncryptionInfo{},
                                         "the private key's encryption");
        admission.add(other_key_microseconds);
        admission.admit();
        taken = take_key(bag, state.pass, state.limits);
        state.tally->advance(cost);
    }
    if (taken.refused)
        std::rethrow_exception(taken.refused);
    // Decoding the key costs what its size and group make it cost, beyond what was admitted for it ahead.
    const double beyond = std::max(0.0, taken.cost - other_key_microseconds);
    if (taken.info != nullptr && beyond > 0) {
        admission.add(beyond);
        admission.admit();
    }
    EvpPkeyPtr key = decode_key(taken);
    state.tally->advance(beyond);
    return key;
}

}  // namespace pfx
