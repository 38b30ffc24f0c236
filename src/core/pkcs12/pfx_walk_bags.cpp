// The bags of a part (pfx_walk.h): a SafeContents taken apart one bag at a time, each bag described as
// PKCS12_parse sees it, and the certificates checked as it decodes them.
#include <climits>

#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include "pkcs12/pfx_walk_rooms.h"
#include "text/text.h"
#include "work/side_by_side.h"
#include "x509/certificate.h"

namespace pfx::walk {

namespace {

// Java's trusted-certificate attribute, which keytool puts on the certificate of a trusted-certificate entry.
constexpr const char* java_trusted_oid = "2.16.840.1.113894.746875.1.1";

// The DER of the object identifiers the bags' fast paths look for.
constexpr unsigned char safe_contents_bag_oid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x06};
constexpr unsigned char certificate_bag_oid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x03};
constexpr unsigned char x509_certificate_oid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x16, 0x01};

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

// A friendlyName written as a UTF8String rather than PKCS#9's BMPString: PKCS12_parse refuses the bag, the
// openssl command reads it, and so does the walk.
bool is_utf8_name(const ASN1_TYPE* name)
{
    return name != nullptr && name->type == V_ASN1_UTF8STRING;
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
    } else if (name != nullptr && name->type == V_ASN1_UTF8STRING) {
        // Some producers write the name as a UTF8String, which the openssl command reads and shows: its bytes.
        const ASN1_STRING* text = name->value.utf8string;
        details.friendly_name.emplace(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                                      static_cast<std::size_t>(ASN1_STRING_length(text)));
    }
    const ASN1_TYPE* key_id = PKCS12_SAFEBAG_get0_attr(safebag, NID_localKeyID);
    if (key_id != nullptr && key_id->type == V_ASN1_OCTET_STRING) {
        const ASN1_STRING* id = key_id->value.octet_string;
        details.local_key_id.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(id)),
                                    static_cast<std::size_t>(ASN1_STRING_length(id)));
    }
    bag.attributes_well_formed = (name == nullptr || name->type == V_ASN1_BMPSTRING || is_utf8_name(name)) &&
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
// x509Certificate, [0] { OCTET STRING } } } }, where they stand as one primitive string, each header in DER;
// nothing otherwise (the octets are then taken as OpenSSL decoded them).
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

}  // namespace

// The size of the element at the start of `bytes`, end-of-contents included for the indefinite form; nothing
// when it is not well formed within them. Nesting deeper than OpenSSL decodes counts as not well formed.
std::optional<std::size_t> element_size(Bytes bytes, int depth)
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

namespace {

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
                SharedBytes copy = copied_octets(safebag.get());
                if (!copy) {
                    fail(nullptr, 0);
                    return std::nullopt;
                }
                octets = copy->bytes();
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
    // counted) than the limits allow is refused before it is decoded, in any definite form OpenSSL's decoder
    // takes (BER's among them: the limit holds for what the decoder would read). A bag in another form is left to
    // the decoder.
    void refuse_many_attributes(Bytes rest)
    {
        der::Cursor outer(rest, der::Form::ber);
        const auto fields = outer.take(der::sequence);
        if (!fields)
            return;
        der::Cursor cursor(*fields, der::Form::ber);
        if (!cursor.skip() || !cursor.skip())
            return;
        const auto attributes = cursor.take(der::set);
        if (!attributes)
            return;
        std::int64_t count = 0;
        for (der::Cursor each(*attributes, der::Form::ber); !each.empty();) {
            if (stop_ != nullptr)
                stop_->check();
            const auto attribute = each.take(der::sequence);
            if (!attribute)
                return;
            der::Cursor attribute_fields(*attribute, der::Form::ber);
            const auto values = attribute_fields.skip() ? attribute_fields.take(der::set) : std::nullopt;
            ++count;
            for (der::Cursor value(values.value_or(Bytes{}), der::Form::ber); !value.empty() && value.skip();)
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
    static SharedBytes copied_octets(const PKCS12_SAFEBAG* safebag)
    {
        unsigned char* raw = nullptr;
        const int length = i2d_PKCS12_SAFEBAG(safebag, &raw);
        const OpenSslBytesPtr encoded(raw);
        if (length <= 0)
            return nullptr;
        const std::optional<Bytes> octets = certificate_octets({raw, static_cast<std::size_t>(length)});
        if (!octets)
            return nullptr;
        return shared_copy({octets->data(), octets->size()});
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
            name != nullptr && (name->type == V_ASN1_BMPSTRING || name->type == V_ASN1_UTF8STRING)) {
            // A UTF8String name is given as it is where it is well-formed UTF-8, as a BMPString's is.
            unsigned char* utf8 = nullptr;
            const int length = ASN1_STRING_to_UTF8(&utf8, name->value.asn1_string);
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
            auto copy = shared_copy({raw, static_cast<std::size_t>(length)});
            bag.encoding = copy->bytes();
            out_.storage.push_back(copy);
            if (bag.kind == BagKind::certificate && bag.x509) {
                SharedBytes octets = copied_octets(safebag);
                if (!octets) {
                    ERR_raise(ERR_LIB_PKCS12, PKCS12_R_DECODE_ERROR);
                    out_.failure = CapturedErrors::take();
                    return false;
                }
                bag.encoding = octets->bytes();
                CarriedCertificate carried(octets, octets->bytes());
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

// Refuses a certificate with more extensions than the limits allow before it is decoded.
void refuse_many_extensions(Bytes certificate, const WorkLimits& limits)
{
    const std::int64_t extensions = extension_count(certificate);
    if (extensions > limits.extensions) {
        throw WorkRefused("a certificate in the bundle has " + group_thousands(extensions) +
                          " extensions, more than this program reads (" + group_thousands(limits.extensions) + ")");
    }
}

}  // namespace

bool frame_part(Bytes part, std::shared_ptr<const void> owner, PartSource source, int nesting, Part& out,
                std::vector<CarriedCertificate>& certificates, ProgressTally* stop, std::int64_t attributes)
{
    PartFramer framer(part, std::move(owner), source, nesting, out, certificates, stop, attributes);
    return framer.frame();
}

// Checks certificates [first, end) of `certificates` as PKCS12_parse decodes them (without their public keys,
// see decode_carried_certificate); the first that fails is recorded with its errors and ends the step. One that
// encodes again to other bytes (a non-DER encoding OpenSSL accepts) is written as OpenSSL would write it.
bool check_certificates(std::vector<CarriedCertificate>& certificates, std::size_t first, std::size_t end,
                        std::mutex& mutex, std::map<std::size_t, CapturedErrors>& failures, ProgressTally& stop,
                        const WorkLimits& limits)
{
    for (std::size_t index = first; index < end; ++index) {
        stop.check();
        CarriedCertificate& carried = certificates[index];
        refuse_many_extensions(carried.der(), limits);
        const X509Ptr decoded = decode_carried_certificate(carried.der());
        if (!decoded) {
            CapturedErrors errors = CapturedErrors::take();
            const std::lock_guard lock(mutex);
            failures.emplace(index, std::move(errors));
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

}  // namespace pfx::walk

namespace pfx {

using walk::usual_type;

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

}  // namespace pfx
