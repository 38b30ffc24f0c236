// The parts of a bundle (pfx_walk.h): the AuthenticatedSafe's list of ContentInfo, each part read on its own
// (a data part's bags framed at once, an encrypted part's scheme and ciphertext kept), and an encrypted part
// decrypted once the password is known.
#include <climits>

#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include "crypto/crypto_providers.h"
#include "crypto/pbes2_sha3.h"
#include "pkcs12/pfx_walk_rooms.h"
#include "text/text.h"
#include "work/side_by_side.h"

namespace pfx::walk {

namespace {

// A bundle with more parts than the limits allow is refused: each part is held until the end, and no real bundle
// has many.
void refuse_part_count(std::int64_t count, const WorkLimits& limits)
{
    if (count > limits.parts) {
        throw WorkRefused("the bundle has " + group_thousands(count) + " parts, more than this program reads (" +
                          group_thousands(limits.parts) + ")");
    }
}

// The parts of the AuthenticatedSafe `safe` (a SEQUENCE OF ContentInfo) are counted before any is read.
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
    refuse_part_count(count, limits);
}

// The octets of an OCTET STRING in BER's constructed form (pieces, each primitive or constructed again, as NSS
// and some Java versions write long strings), read front to back as the one string they make, without joining
// them: OpenSSL's decoder joins them into a copy as large as the string.
class PiecedOctets {
public:
    // `element` begins with the OCTET STRING, primitive or constructed, and runs to the end of what encloses it.
    // ok() is false where it is not well formed.
    explicit PiecedOctets(Bytes element) : bytes_(element)
    {
        const auto header = der::read_header(bytes_);
        if (!header || header->tag_class != 0 || header->number != 4) {
            failed_ = true;
            return;
        }
        if (!header->constructed) {
            piece_ = bytes_.subspan(header->size, *header->length);
            total_ = piece_.size();
        } else {
            push(header->length ? std::optional(header->size + *header->length) : std::nullopt);
            at_ = header->size;
        }
        // A first pass for the string's size, which bounds what it holds as a header's bounds do.
        PiecedOctets measure = *this;
        while (measure.next_piece())
            measure.piece_ = {};
        size_ = measure.total_;
        failed_ = measure.failed_;
    }

    bool ok() const { return !failed_; }
    std::size_t size() const { return size_; }

    // The next byte, or nothing at the end.
    std::optional<unsigned char> next()
    {
        if (piece_.empty() && !next_piece())
            return std::nullopt;
        const unsigned char byte = piece_.front();
        piece_ = piece_.subspan(1);
        return byte;
    }

    // Passes over `count` bytes; false where the string ends first.
    bool skip(std::size_t count)
    {
        while (count > 0) {
            if (piece_.empty() && !next_piece())
                return false;
            const std::size_t taken = std::min(count, piece_.size());
            piece_ = piece_.subspan(taken);
            count -= taken;
        }
        return true;
    }

private:
    // The pieces may nest as deep as OpenSSL decodes.
    static constexpr std::size_t deepest = 30;

    void push(std::optional<std::size_t> end)
    {
        ends_[depth_] = end;
        ++depth_;
    }

    // Moves to the next piece that holds bytes; false at the end of the string or where it is not well formed.
    bool next_piece()
    {
        while (!failed_ && depth_ > 0) {
            const std::optional<std::size_t> end = ends_[depth_ - 1];
            if (end ? at_ == *end : der::at_end_of_contents(bytes_.subspan(at_))) {
                at_ += end ? 0 : 2;
                --depth_;
                continue;
            }
            // Each definite length bounds what it encloses.
            std::size_t bound = bytes_.size();
            for (std::size_t level = depth_; level > 0; --level) {
                if (ends_[level - 1]) {
                    bound = *ends_[level - 1];
                    break;
                }
            }
            const auto header = at_ < bound ? der::read_header(bytes_.subspan(at_, bound - at_)) : std::nullopt;
            if (!header || header->tag_class != 0 || header->number != 4 ||
                (header->constructed && depth_ == deepest)) {
                failed_ = true;
                break;
            }
            if (header->constructed) {
                push(header->length ? std::optional(at_ + header->size + *header->length) : std::nullopt);
                at_ += header->size;
                continue;
            }
            piece_ = bytes_.subspan(at_ + header->size, *header->length);
            at_ += header->size + *header->length;
            total_ += piece_.size();
            if (!piece_.empty())
                return true;
        }
        return false;
    }

    Bytes bytes_;
    std::size_t at_ = 0;     // where the next piece's header stands in `bytes_`
    Bytes piece_;            // what is left of the piece being read
    std::size_t total_ = 0;  // bytes of the pieces reached so far
    std::size_t size_ = 0;
    std::optional<std::size_t> ends_[deepest];  // where each enclosing constructed piece ends (its definite length)
    std::size_t depth_ = 0;
    bool failed_ = false;
};

// A header read from `octets` within `limit` bytes, as der::read_header reads one.
std::optional<der::Header> read_header(PiecedOctets& octets, std::size_t limit)
{
    der::Header header;
    auto take = [&]() -> std::optional<unsigned char> {
        if (header.size == limit)
            return std::nullopt;
        ++header.size;
        return octets.next();
    };
    const auto first = take();
    if (!first)
        return std::nullopt;
    header.tag_class = static_cast<unsigned char>(*first & 0xC0);
    header.constructed = (*first & 0x20) != 0;
    header.number = *first & 0x1F;
    if (header.number == 0x1F) {
        header.number = 0;
        for (;;) {
            const auto digit = header.number > (0x7FFFFFFFU >> 7) ? std::nullopt : take();
            if (!digit)
                return std::nullopt;
            header.number = header.number << 7 | (*digit & 0x7F);
            if ((*digit & 0x80) == 0)
                break;
        }
    }
    header.identifier_size = header.size;
    const auto length = take();
    if (!length)
        return std::nullopt;
    if (*length == 0x80) {
        if (!header.constructed)
            return std::nullopt;
        return header;
    }
    std::size_t value = *length;
    if (*length > 0x80) {
        const std::size_t count = *length & 0x7F;
        if (*length == 0xFF || count > 8)
            return std::nullopt;
        value = 0;
        for (std::size_t index = 0; index < count; ++index) {
            const auto octet = value > (SIZE_MAX >> 8) ? std::nullopt : take();
            if (!octet)
                return std::nullopt;
            value = value << 8 | *octet;
        }
    }
    if (value > limit - header.size)
        return std::nullopt;
    header.length = value;
    return header;
}

// Whether `octets` continue with an end-of-contents marker (taking it when they do), within `limit` bytes.
bool take_end_of_contents(PiecedOctets& octets, std::size_t limit)
{
    if (limit < 2)
        return false;
    PiecedOctets ahead = octets;
    if (ahead.next() != 0 || ahead.next() != 0)
        return false;
    octets = ahead;
    return true;
}

// Passes over the element that comes next in `octets`, as element_size measures it within `limit` bytes; its size,
// or nothing where it is not well formed.
std::optional<std::size_t> skip_element(PiecedOctets& octets, std::size_t limit, int depth = 0)
{
    if (depth > 30)
        return std::nullopt;
    const auto header = read_header(octets, limit);
    if (!header)
        return std::nullopt;
    if (header->length)
        return octets.skip(*header->length) ? std::optional(header->size + *header->length) : std::nullopt;
    std::size_t at = header->size;
    while (!take_end_of_contents(octets, limit - at)) {
        const auto inner = skip_element(octets, limit - at, depth + 1);
        if (!inner)
            return std::nullopt;
        at += *inner;
    }
    return at + 2;
}

// The parts of an AuthenticatedSafe whose octets stand in pieces, counted as refuse_many_parts counts them on the
// octets joined. False where `octets` is not well formed.
bool refuse_many_pieced_parts(PiecedOctets octets, const WorkLimits& limits)
{
    if (!octets.ok())
        return false;
    const std::size_t size = octets.size();
    const auto header = read_header(octets, size);
    if (!header || header->identifier() != der::sequence)
        return true;
    const std::size_t start = header->size;
    const std::size_t end = header->length ? start + *header->length : size;
    std::int64_t count = 0;
    for (std::size_t at = start;; ++count) {
        if (header->length ? at == end : take_end_of_contents(octets, end - at))
            break;
        const auto element = skip_element(octets, end - at);
        if (!element)
            break;
        at += *element;
    }
    refuse_part_count(count, limits);
    return true;
}

// The AuthenticatedSafe's OCTET STRING inside a PFX's encoding, PFX { version, ContentInfo { data, [0] { OCTET
// STRING } }, ... }, in any of BER's forms; its element runs to the end of what encloses it. Nothing where the
// bundle is not in that form, and an empty span where its content is not data.
std::optional<Bytes> authenticated_safe_string(Bytes pfx)
{
    // One level: the contents of the element at the start of `bytes`, to its end or, in the indefinite form, to
    // the end of `bytes`.
    auto enter = [](Bytes bytes, unsigned char identifier) -> std::optional<Bytes> {
        const auto header = der::read_header(bytes);
        if (!header || header->identifier() != identifier)
            return std::nullopt;
        return header->length ? bytes.subspan(header->size, *header->length) : bytes.subspan(header->size);
    };
    const auto fields = enter(pfx, der::sequence);
    const auto version = fields ? element_size(*fields) : std::nullopt;
    const auto content = version ? enter(fields->subspan(*version), der::sequence) : std::nullopt;
    const auto type = content ? der::read_header(*content) : std::nullopt;
    if (!type || type->identifier() != der::object_identifier)
        return std::nullopt;
    if (!equals(content->subspan(type->size, *type->length), pkcs7_data_oid))
        return Bytes{};
    return enter(content->subspan(type->size + *type->length), der::context(0));
}

// The readers of a part's octets below read DER (the cursor's own form), as nearly every producer writes it. Where
// a header is in another of BER's forms they find nothing, and the octets are taken from OpenSSL's decoding of the
// part instead, which reads BER: a part in BER opens as it does there, with the same limits.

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

}  // namespace

bool refuse_many_ber_parts(Bytes pfx, const WorkLimits& limits)
{
    const std::optional<Bytes> string = authenticated_safe_string(pfx);
    const auto header = string && !string->empty() ? der::read_header(*string) : std::nullopt;
    return header && header->constructed && refuse_many_pieced_parts(PiecedOctets(*string), limits);
}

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

// The AuthenticatedSafe's octets inside a PFX's encoding, PFX { version, ContentInfo { data, [0] { OCTET STRING
// } }, ... }, where they stand as one primitive string, each header on the way in DER; nothing otherwise (and the
// walk takes the parts from the bundle as OpenSSL decoded it, its BER path).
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

bool open_encrypted_part(const EncryptedPart& encrypted, const char* pass, int nesting, Part& into,
                         std::vector<CarriedCertificate>& certificates, ProgressTally& stop, std::int64_t attributes)
{
    into.kind = PartKind::encrypted;
    if (encrypted.unusual) {
        // Left to OpenSSL, which says why it does not open.
        const SafeBagStackPtr none(PKCS12_unpack_p7encdata(encrypted.unusual.get(), pass, -1));
        into.failure = CapturedErrors::take();
        return false;
    }
    ClearedBytesPtr taken;
    int plain_length = 0;
    if (is_sha3_pbes2(encrypted.algorithm.get())) {
        taken = sha3_pbes2_decrypt(encrypted.algorithm.get(), pass, encrypted.ciphertext.data(),
                                   static_cast<int>(encrypted.ciphertext.size()), &plain_length);
    } else {
        unsigned char* plain = nullptr;
        if (PKCS12_pbe_crypt_ex(encrypted.algorithm.get(), pass, -1, encrypted.ciphertext.data(),
                                static_cast<int>(encrypted.ciphertext.size()), &plain, &plain_length, 0, nullptr,
                                nullptr) != nullptr)
            taken = ClearedBytesPtr(plain, ClearedBytesDeleter{static_cast<std::size_t>(plain_length)});
    }
    if (!taken) {
        into.failure = CapturedErrors::take();
        return false;
    }
    // The plaintext is taken as OpenSSL made it, not copied: a part can be as large as the file.
    const Bytes bytes(taken.get(), static_cast<std::size_t>(plain_length));
    std::shared_ptr<const unsigned char> buffer(std::move(taken));
    into.opened =
        frame_part(bytes, std::move(buffer), PartSource::decrypted, nesting, into, certificates, &stop, attributes);
    return into.opened;
}

}  // namespace pfx::walk

namespace pfx {

using namespace walk;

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
    // A data or encrypted-data ContentInfo in the plain form every producer writes, in DER, each field checked as
    // OpenSSL's decoder checks it; anything else (BER's other forms among it) is left to d2i_PKCS7.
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
    EncryptedPart& encrypted = state.encrypted[index];
    encrypted.algorithm = std::move(scheme);
    encrypted.ciphertext = *ciphertext;
    encrypted.ciphertext_owner = state.file;
    return true;
}

void PfxWalk::frame_data_part(Part& part, der::Bytes octets, std::shared_ptr<const void> owner)
{
    State& state = *state_;
    part.opened = frame_part(octets, std::move(owner), PartSource::data, state.limits.nesting, part,
                             state.part_certificates[static_cast<std::size_t>(&part - parts_.data())], nullptr,
                             state.limits.attributes);
}

void PfxWalk::read_parts_from_objects()
{
    State& state = *state_;
    parts_.clear();
    state.encrypted.clear();
    state.part_certificates.clear();
    ERR_clear_error();
    // The parts are counted here too, before OpenSSL decodes them all (an AuthenticatedSafe in BER, whose octets
    // stand in pieces): through the pieces where they stand in the file, otherwise from the bundle written again
    // as DER, whose octets OpenSSL joins into one string.
    const std::optional<Bytes> string = authenticated_safe_string(state.file->bytes());
    if (state.ber_parts_counted || (string && string->empty())) {
        // Not data: PKCS12_unpack_authsafes refuses it below.
    } else if (!string || !refuse_many_pieced_parts(PiecedOctets(*string), state.limits)) {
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
            auto copy = shared_copy({ASN1_STRING_get0_data(content->d.data),
                                     static_cast<std::size_t>(ASN1_STRING_length(content->d.data))});
            octets = copy->bytes();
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
        EncryptedPart& encrypted = state.encrypted[index];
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
            auto copy = shared_copy({ASN1_STRING_get0_data(data->enc_data->enc_data),
                                     static_cast<std::size_t>(ASN1_STRING_length(data->enc_data->enc_data))});
            encrypted.ciphertext = copy->bytes();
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

bool PfxWalk::contents_readable() const
{
    return state_->contents_readable;
}

void PfxWalk::raise_contents_failure() const
{
    state_->contents_failure.raise_again();
}

}  // namespace pfx
