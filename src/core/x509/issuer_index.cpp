#include "x509/issuer_index.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "crypto/openssl_error.h"
#include "crypto/openssl_handles.h"

namespace pfx {

namespace {

using der::Bytes;

std::string_view view_of(Bytes bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::uint64_t hash_of(Bytes bytes)
{
    return std::hash<std::string_view>{}(view_of(bytes));
}

bool same_bytes(Bytes a, Bytes b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

X509NamePtr decode_name(Bytes name)
{
    if (name.size() > static_cast<std::size_t>(LONG_MAX))
        return nullptr;
    const unsigned char* cursor = name.data();
    return X509NamePtr(d2i_X509_NAME(nullptr, &cursor, static_cast<long>(name.size())));
}

// The extensions' OIDs, as their contents are encoded: subjectKeyIdentifier (2.5.29.14) and
// authorityKeyIdentifier (2.5.29.35).
constexpr unsigned char subject_key_identifier_oid[] = {0x55, 0x1D, 0x0E};
constexpr unsigned char authority_key_identifier_oid[] = {0x55, 0x1D, 0x23};

// What the index reads of a certificate's encoding: Certificate { TBSCertificate { [0] version, serialNumber,
// signature, issuer, validity, subject, subjectPublicKeyInfo, [1] issuerUniqueID, [2] subjectUniqueID,
// [3] extensions }, ... }.
struct Fields {
    Bytes issuer;  // the whole Name elements
    Bytes subject;
    Bytes extensions;  // the contents of the SEQUENCE OF Extension; empty when there are none
};

// Read in BER's definite forms too (der::Form::ber), as OpenSSL's decoder, which has taken the certificate,
// reads them: a certificate it opens is placed in its chain here.
std::optional<Fields> fields_of(Bytes certificate)
{
    der::Cursor outer(certificate, der::Form::ber);
    const auto certificate_fields = outer.take(der::sequence);
    if (!certificate_fields)
        return std::nullopt;
    der::Cursor inner(*certificate_fields, der::Form::ber);
    const auto tbs = inner.take(der::sequence);
    if (!tbs)
        return std::nullopt;
    der::Cursor cursor(*tbs, der::Form::ber);
    if (!cursor.skip_optional(der::context(0)) || !cursor.take(der::integer) || !cursor.take(der::sequence))
        return std::nullopt;
    Fields fields;
    const auto issuer = cursor.take_whole(der::sequence);
    if (!issuer || !cursor.take(der::sequence))
        return std::nullopt;
    const auto subject = cursor.take_whole(der::sequence);
    if (!subject || !cursor.take(der::sequence))
        return std::nullopt;
    fields.issuer = *issuer;
    fields.subject = *subject;
    // The unique identifiers are implicitly tagged BIT STRINGs, primitive in DER.
    if (!cursor.skip_optional(der::context_primitive(1)) || !cursor.skip_optional(der::context_primitive(2)))
        return std::nullopt;
    if (const auto tagged = cursor.take(der::context(3))) {
        der::Cursor extensions(*tagged, der::Form::ber);
        const auto list = extensions.take(der::sequence);
        if (!list)
            return std::nullopt;
        fields.extensions = *list;
    }
    return fields;
}

// The value (extnValue's contents) of the extension `oid` among `extensions`, as X509_get_ext_d2i finds it:
// nothing when it is absent or given more than once.
std::optional<Bytes> extension_value(Bytes extensions, Bytes oid)
{
    der::Cursor cursor(extensions, der::Form::ber);
    std::optional<Bytes> value;
    int found = 0;
    while (!cursor.empty()) {
        const auto extension = cursor.take(der::sequence);
        if (!extension)
            return std::nullopt;
        der::Cursor fields(*extension, der::Form::ber);
        const auto id = fields.take(der::object_identifier);
        if (!id || !same_bytes(*id, oid))
            continue;
        ++found;
        if (!fields.skip_optional(0x01))  // critical BOOLEAN DEFAULT FALSE
            return std::nullopt;
        value = fields.take(der::octet_string);
    }
    if (found != 1)
        return std::nullopt;
    return value;
}

std::string text_of(const ASN1_OCTET_STRING* octets)
{
    return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(octets)),
            static_cast<std::size_t>(ASN1_STRING_length(octets))};
}

// The subject key identifier among `extensions` as X509_get_ext_d2i decodes it; empty when there is none.
std::string subject_key_identifier(Bytes extensions)
{
    const std::optional<Bytes> value = extension_value(extensions, subject_key_identifier_oid);
    if (!value || value->size() > static_cast<std::size_t>(LONG_MAX))
        return {};
    // SubjectKeyIdentifier ::= OCTET STRING, almost always in its plain form; OpenSSL decodes any other.
    der::Cursor plain(*value, der::Form::ber);
    if (const auto octets = plain.take(der::octet_string))
        return std::string(view_of(*octets));
    const unsigned char* at = value->data();
    const Asn1OctetStringPtr decoded(d2i_ASN1_OCTET_STRING(nullptr, &at, static_cast<long>(value->size())));
    return decoded ? text_of(decoded.get()) : std::string();
}

// The key identifier a certificate's extensions name for its issuer; empty when there is none.
std::string authority_key_identifier(Bytes extensions)
{
    const std::optional<Bytes> value = extension_value(extensions, authority_key_identifier_oid);
    if (!value || value->size() > static_cast<std::size_t>(LONG_MAX))
        return {};
    const unsigned char* at = value->data();
    const AuthorityKeyIdPtr decoded(d2i_AUTHORITY_KEYID(nullptr, &at, static_cast<long>(value->size())));
    return decoded && decoded->keyid != nullptr ? text_of(decoded->keyid) : std::string();
}

std::uint64_t identifier_hash(const std::string& identifier)
{
    if (identifier.empty())
        return 0;
    const std::uint64_t hash = std::hash<std::string>{}(identifier);
    return hash == 0 ? 1 : hash;
}

bool identifiers_agree(const std::string& named, const std::string& given)
{
    return named.empty() || given.empty() || named == given;
}

bool is_letter_or_digit(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char lower(unsigned char c)
{
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

// The ASCII letters and digits of a string's characters, in lower case: `unit` bytes per character, big-endian
// (1: UTF8String and the other byte strings, 2: BMPString, 4: UniversalString).
void add_letters_and_digits(std::string& out, Bytes contents, std::size_t unit)
{
    for (std::size_t at = 0; at + unit <= contents.size(); at += unit) {
        bool ascii = true;
        for (std::size_t high = 0; high + 1 < unit; ++high)
            ascii = ascii && contents[at + high] == 0;
        const unsigned char last = contents[at + unit - 1];
        if (ascii && last < 0x80 && is_letter_or_digit(last))
            out += lower(last);
    }
}

// What every name X509_NAME_cmp finds equal to `name` shares with it, hashed: attribute by attribute (those of
// one RDN in any order), the attribute's OID and, for the string types OpenSSL compares in canonical form
// (UTF8String, PrintableString, T61String, IA5String, VisibleString, BMPString, UniversalString), the ASCII
// letters and digits of its text in lower case; for any other value, its whole encoding. Nothing for an encoding
// this does not take apart as DER.
std::optional<std::uint64_t> projection_of(Bytes name)
{
    der::Cursor outer(name, der::Form::ber);
    const auto rdns = outer.take(der::sequence);
    if (!rdns)
        return std::nullopt;
    std::string key;
    std::vector<std::string> attributes;
    for (der::Cursor rdn_cursor(*rdns, der::Form::ber); !rdn_cursor.empty();) {
        const auto rdn = rdn_cursor.take(der::set);
        if (!rdn)
            return std::nullopt;
        attributes.clear();
        for (der::Cursor attribute_cursor(*rdn, der::Form::ber); !attribute_cursor.empty();) {
            const auto attribute = attribute_cursor.take(der::sequence);
            if (!attribute)
                return std::nullopt;
            der::Cursor fields(*attribute, der::Form::ber);
            const auto oid = fields.take(der::object_identifier);
            const auto header = der::read_header(fields.rest());
            if (!oid || !header || !header->length || header->size + *header->length != fields.rest().size())
                return std::nullopt;
            const Bytes value = fields.rest().subspan(header->size);
            std::string projected(view_of(*oid));
            projected += '=';
            constexpr unsigned char utf8 = 0x0C, printable = 0x13, t61 = 0x14, ia5 = 0x16, visible = 0x1A,
                                    universal = 0x1C, bmp = 0x1E;
            switch (header->identifier()) {
            case utf8:
            case printable:
            case t61:
            case ia5:
            case visible: add_letters_and_digits(projected, value, 1); break;
            case bmp: add_letters_and_digits(projected, value, 2); break;
            case universal: add_letters_and_digits(projected, value, 4); break;
            default:
                // A string type in another form (constructed) would be compared by its text: not taken apart here.
                if (header->tag_class == 0 && header->constructed &&
                    (header->number == 0x0C || (header->number >= 0x12 && header->number <= 0x1E)))
                    return std::nullopt;
                projected += view_of(fields.rest());
                break;
            }
            attributes.push_back(std::move(projected));
        }
        std::sort(attributes.begin(), attributes.end());
        key += std::to_string(attributes.size()) + '{';
        for (const std::string& attribute : attributes)
            key += std::to_string(attribute.size()) + ':' + attribute;
        key += '}';
    }
    return std::hash<std::string>{}(key);
}

constexpr std::size_t remembered_names = 1024;

}  // namespace

IssuerIndex::IssuerIndex(std::vector<der::Bytes> certificates) : certificates_(std::move(certificates))
{
    const CleanErrorQueue clean_queue;
    // Every subject's encoding, by its hash; equal encodings are one name.
    struct Seen {
        std::uint64_t hash;
        std::uint32_t index;
        std::uint32_t encoding;
    };
    std::vector<Seen> seen;
    seen.reserve(certificates_.size());
    for (std::size_t index = 0; index < certificates_.size(); ++index) {
        if (const std::optional<Fields> fields = fields_of(certificates_[index]))
            seen.push_back({hash_of(fields->subject), static_cast<std::uint32_t>(index), none});
    }
    std::sort(seen.begin(), seen.end(),
              [](const Seen& a, const Seen& b) { return a.hash != b.hash ? a.hash < b.hash : a.index < b.index; });
    const auto subject_of = [this](std::uint32_t index) { return fields_of(certificates_[index])->subject; };
    for (std::size_t start = 0; start < seen.size();) {
        std::size_t end = start;
        while (end < seen.size() && seen[end].hash == seen[start].hash)
            ++end;
        const std::size_t first_encoding = encodings_.size();
        for (std::size_t at = start; at < end; ++at) {
            const Bytes subject = subject_of(seen[at].index);
            for (std::size_t known = first_encoding; known < encodings_.size() && seen[at].encoding == none; ++known) {
                if (same_bytes(subject, subject_of(encodings_[known].certificate)))
                    seen[at].encoding = static_cast<std::uint32_t>(known);
            }
            if (seen[at].encoding == none) {
                seen[at].encoding = static_cast<std::uint32_t>(encodings_.size());
                encodings_.push_back({seen[at].hash, seen[at].index, none});
            }
        }
        start = end;
    }

    // Names encoded apart that are equal: only those with the same projection can be, and only those are
    // decoded and compared.
    std::vector<NameClass> candidates;
    candidates.reserve(encodings_.size());
    for (std::size_t encoding = 0; encoding < encodings_.size(); ++encoding) {
        const std::optional<std::uint64_t> projection = projection_of(subject_of(encodings_[encoding].certificate));
        const NameClass candidate{projection.value_or(0), encodings_[encoding].certificate,
                                  static_cast<std::uint32_t>(encoding)};
        if (projection) {
            candidates.push_back(candidate);
        } else {
            // Compared with every name looked up.
            encodings_[encoding].name_class = static_cast<std::uint32_t>(class_count_++);
            unprojected_.push_back({0, candidate.certificate, encodings_[encoding].name_class});
        }
    }
    std::sort(candidates.begin(), candidates.end(), [](const NameClass& a, const NameClass& b) {
        return a.projection != b.projection ? a.projection < b.projection : a.certificate < b.certificate;
    });
    for (std::size_t start = 0; start < candidates.size();) {
        std::size_t end = start;
        while (end < candidates.size() && candidates[end].projection == candidates[start].projection)
            ++end;
        const std::size_t first_class = classes_.size();
        for (std::size_t at = start; at < end; ++at) {
            std::uint32_t found = none;
            if (end - start > 1) {
                const X509NamePtr name = decode_name(subject_of(candidates[at].certificate));
                for (std::size_t known = first_class; known < classes_.size() && found == none; ++known) {
                    const X509NamePtr other = decode_name(subject_of(classes_[known].certificate));
                    if (name && other && X509_NAME_cmp(name.get(), other.get()) == 0)
                        found = classes_[known].name_class;
                }
            }
            if (found == none) {
                found = static_cast<std::uint32_t>(class_count_++);
                classes_.push_back({candidates[at].projection, candidates[at].certificate, found});
            }
            encodings_[candidates[at].name_class].name_class = found;
        }
        start = end;
    }
    std::vector<NameClass>().swap(candidates);

    class_first_.assign(class_count_, {none, none});
    entries_.reserve(seen.size());
    for (const Seen& certificate : seen) {
        const std::uint32_t name_class = encodings_[certificate.encoding].name_class;
        if (name_class == none)
            continue;
        const Fields fields = *fields_of(certificates_[certificate.index]);
        entries_.push_back({name_class, certificate.index, identifier_hash(subject_key_identifier(fields.extensions))});
        std::array<std::uint32_t, 2>& first = class_first_[name_class];
        if (certificate.index < first[0]) {
            first[1] = first[0];
            first[0] = certificate.index;
        } else if (certificate.index < first[1]) {
            first[1] = certificate.index;
        }
    }
    std::vector<Seen>().swap(seen);
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        if (a.name_class != b.name_class)
            return a.name_class < b.name_class;
        if (a.key_identifier != b.key_identifier)
            return a.key_identifier < b.key_identifier;
        return a.index < b.index;
    });
    remembered_.resize(remembered_names);
}

std::uint32_t IssuerIndex::class_of(der::Bytes name, std::uint32_t owner) const
{
    const std::uint64_t hash = hash_of(name);
    const auto subject_of = [this](std::uint32_t index) { return fields_of(certificates_[index])->subject; };
    const auto by_hash = std::equal_range(encodings_.begin(), encodings_.end(), Encoding{hash, 0, none},
                                          [](const Encoding& a, const Encoding& b) { return a.hash < b.hash; });
    for (auto encoding = by_hash.first; encoding != by_hash.second; ++encoding) {
        if (same_bytes(name, subject_of(encoding->certificate)))
            return encoding->name_class;
    }
    // An encoding no subject has: remembered, as many certificates may name the same issuer.
    Remembered& slot = remembered_[hash % remembered_.size()];
    if (slot.certificate != none && slot.hash == hash &&
        same_bytes(name, fields_of(certificates_[slot.certificate])->issuer))
        return slot.name_class;
    std::uint32_t found = none;
    const std::optional<std::uint64_t> projection = projection_of(name);
    auto [first, last] =
        std::equal_range(classes_.begin(), classes_.end(), NameClass{projection.value_or(0), 0, none},
                         [](const NameClass& a, const NameClass& b) { return a.projection < b.projection; });
    if (!projection) {
        // Any name could equal one this cannot take apart.
        first = classes_.begin();
        last = classes_.end();
    }
    if (first != last || !unprojected_.empty()) {
        const X509NamePtr decoded = decode_name(name);
        const auto equal = [&](const NameClass& known) {
            const X509NamePtr other = decode_name(subject_of(known.certificate));
            return decoded && other && X509_NAME_cmp(decoded.get(), other.get()) == 0;
        };
        // The class of the first certificate in the set's order: classes were made in the order of their first
        // certificates within one projection, and the unprojected apart.
        for (auto known = first; known != last && found == none; ++known) {
            if (equal(*known))
                found = known->name_class;
        }
        for (const NameClass& known : unprojected_) {
            if (found == none && equal(known))
                found = known.name_class;
        }
    }
    ERR_clear_error();
    slot = {hash, owner, found};
    return found;
}

IssuerLink IssuerIndex::link(std::size_t index) const
{
    const CleanErrorQueue clean_queue;
    IssuerLink link;
    if (index >= certificates_.size())
        return link;
    const std::optional<Fields> fields = fields_of(certificates_[index]);
    if (!fields)
        return link;
    const auto position = static_cast<std::uint32_t>(index);
    const std::string named = authority_key_identifier(fields->extensions);
    const std::uint32_t issuer = class_of(fields->issuer, position);
    const bool names_equal = same_bytes(fields->subject, fields->issuer) ||
                             (issuer != none && issuer == class_of(fields->subject, position));
    link.self_issued = names_equal && identifiers_agree(named, subject_key_identifier(fields->extensions));
    if (issuer == none)
        return link;
    std::optional<std::size_t> found;
    if (named.empty()) {
        for (const std::uint32_t first : class_first_[issuer]) {
            if (first != none && first != position) {
                found = first;
                break;
            }
        }
    } else {
        // The first other certificate that gives the identifier named, and the first that gives none.
        const auto first_other = [&](std::uint64_t identifier, bool check) -> std::optional<std::size_t> {
            const auto [first, last] = std::equal_range(
                entries_.begin(), entries_.end(), Entry{issuer, 0, identifier}, [](const Entry& a, const Entry& b) {
                    return a.name_class != b.name_class ? a.name_class < b.name_class
                                                        : a.key_identifier < b.key_identifier;
                });
            for (auto entry = first; entry != last; ++entry) {
                if (entry->index == position)
                    continue;
                if (check && subject_key_identifier(fields_of(certificates_[entry->index])->extensions) != named)
                    continue;
                return entry->index;
            }
            return std::nullopt;
        };
        const std::optional<std::size_t> same = first_other(identifier_hash(named), true);
        const std::optional<std::size_t> without = first_other(0, false);
        found = same && without ? std::min(*same, *without) : same ? same : without;
    }
    link.issuer = found;
    return link;
}

}  // namespace pfx
