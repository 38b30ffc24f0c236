// Reading and writing the ASN.1 encodings (BER, DER) of the structures the program walks and writes itself.
//
// DER, the one encoding of each value, is what the reader takes unless told otherwise: a definite length in its
// shortest form and a tag number of 30 or less in its one-octet form. BER's other forms (a length in more octets
// than it needs, a small tag number in the high-tag form, the indefinite length) are read only where a caller asks
// for them by name (read_header, Form::ber): where OpenSSL's decoder, which takes them, reads the same bytes too,
// so that nothing OpenSSL opens is refused here.
//
// OpenSSL decodes a structure whole into objects, which for a PKCS#12 bundle means one object per bag, per
// certificate and per part: far more memory than the bytes, and nothing a caller can bound or interrupt. The
// program frames the outer layers itself with this reader, one element at a time, and hands each element to
// OpenSSL's decoder for the checks and the objects it needs; it writes the few structures of a new bundle with
// the writer below. Both are small and tested on every system we build for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pfx::der {

using Bytes = std::span<const unsigned char>;

// Identifier octets of the elements used here.
inline constexpr unsigned char integer = 0x02;
inline constexpr unsigned char bit_string = 0x03;
inline constexpr unsigned char octet_string = 0x04;
inline constexpr unsigned char null = 0x05;
inline constexpr unsigned char object_identifier = 0x06;
inline constexpr unsigned char bmp_string = 0x1E;
inline constexpr unsigned char sequence = 0x30;
inline constexpr unsigned char set = 0x31;
// [n] with constructed contents (explicit tagging), and [n] with primitive contents (implicit, primitive type).
[[nodiscard]] constexpr unsigned char context(unsigned number)
{
    return static_cast<unsigned char>(0xA0 | number);
}
[[nodiscard]] constexpr unsigned char context_primitive(unsigned number)
{
    return static_cast<unsigned char>(0x80 | number);
}

// An element's identifier and length, as its header gives them.
struct Header {
    unsigned char tag_class = 0;  // the identifier's top two bits: 0x00 universal, 0x40, 0x80 context, 0xC0
    bool constructed = false;
    std::uint32_t number = 0;           // the tag number
    std::size_t size = 0;               // bytes of the identifier and length octets
    std::size_t identifier_size = 0;    // bytes of the identifier octets alone
    std::optional<std::size_t> length;  // the contents' length; absent in the indefinite form
    // The identifier in one octet, as the constants above spell it; 0xFF for tag numbers above 30.
    unsigned char identifier() const
    {
        return number <= 30 ? static_cast<unsigned char>(tag_class | (constructed ? 0x20 : 0) | number) : 0xFF;
    }
};

// Reads the header at the start of `bytes` as BER allows it: a definite length in any of its forms, or the
// indefinite form for constructed contents. Nothing when the bytes do not begin with a well-formed header or a
// definite length runs past their end. The BER reader of the walk's BER path; in_der_form tells DER from it.
[[nodiscard]] std::optional<Header> read_header(Bytes bytes);

// Whether `header` is in DER's one form: a definite length in its shortest form, and the tag number in one octet
// where it fits there (30 or less), otherwise in as few base-128 digits as it takes.
[[nodiscard]] bool in_der_form(const Header& header);

// Whether `bytes` begin with an end-of-contents marker (two zero octets).
[[nodiscard]] bool at_end_of_contents(Bytes bytes);

// What a cursor takes: DER alone, or BER's definite forms too (never the indefinite length).
enum class Form { der, ber };

// A cursor over elements with definite lengths: the certificates, keys and parameters the program reads field by
// field. Every step either succeeds and moves on, or fails and leaves the cursor where it was. In `Form::der`, the
// default, an element whose header is not in DER's form is not taken (nor passed over, nor seen by peek): it
// stands there as a step that fails. `Form::ber` is for bytes OpenSSL's decoder reads (or has read) too, which
// takes every definite form: a cursor over them reads what it reads.
class Cursor {
public:
    explicit Cursor(Bytes bytes, Form form = Form::der) : rest_(bytes), form_(form) {}

    bool empty() const { return rest_.empty(); }
    Bytes rest() const { return rest_; }

    // The identifier of the next element, or nothing at the end.
    [[nodiscard]] std::optional<unsigned char> peek() const;

    // The contents of the next element when its identifier is `identifier`; the cursor moves past it.
    [[nodiscard]] std::optional<Bytes> take(unsigned char identifier);

    // The whole next element (header and contents) when its identifier is `identifier`.
    [[nodiscard]] std::optional<Bytes> take_whole(unsigned char identifier);

    // Passes over the next element, whatever it is.
    [[nodiscard]] bool skip();

    // Passes over the next element when its identifier is `identifier`; succeeds also when it is absent.
    [[nodiscard]] bool skip_optional(unsigned char identifier);

private:
    [[nodiscard]] std::optional<std::pair<Header, Bytes>> next() const;
    Bytes rest_;
    Form form_;
};

// Whether the definite length in `header` is written in its shortest form, as DER requires.
[[nodiscard]] bool minimal_length(const Header& header);

// The number of significant bits of a non-negative INTEGER's contents (leading zero octets ignored); -1 when
// the contents are empty or negative.
[[nodiscard]] int integer_bits(Bytes contents);

// The significant bits of the INTEGER after `skip` others in the SEQUENCE `sequence` (a whole element), read in
// `form`; -1 when there is no such INTEGER or it is negative.
[[nodiscard]] int sequence_integer_bits(Bytes sequence, std::size_t skip, Form form);

// Writing DER: appends an element with `identifier` and `contents` to `out`.
void append(std::vector<unsigned char>& out, unsigned char identifier, Bytes contents);
// Appends just the header of an element whose contents of `length` bytes the caller appends next.
void append_header(std::vector<unsigned char>& out, unsigned char identifier, std::size_t length);
// The size of a header for contents of `length` bytes.
[[nodiscard]] std::size_t header_size(std::size_t length);
// An element as its own byte string.
[[nodiscard]] std::vector<unsigned char> element(unsigned char identifier, Bytes contents);

[[nodiscard]] inline Bytes bytes_of(const std::vector<unsigned char>& bytes)
{
    return {bytes.data(), bytes.size()};
}
[[nodiscard]] inline Bytes bytes_of(const std::string& bytes)
{
    return {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
}

}  // namespace pfx::der
