/*
 * Follows issuer links up from the leaf until a self-issued certificate, an absent issuer or a
 * repeat, then lists the others that walk never reached.
 */
#include "x509/chain_order.h"

#include "x509/issuer_index.h"

namespace pfx {

ChainOrder order_chain(der::Bytes leaf, std::span<const CarriedCertificate> others)
{
    // The leaf first, so that a link's position is one more than the other's.
    std::vector<der::Bytes> encodings;
    encodings.reserve(others.size() + 1);
    encodings.push_back(leaf);
    for (const CarriedCertificate& certificate : others)
        encodings.push_back(certificate.der());
    const IssuerIndex index(std::move(encodings));

    ChainOrder order;
    std::vector<bool> taken(others.size() + 1, false);
    // Position 0 is the leaf: marked taken, it is never stepped to again, so `current - 1` below
    // cannot wrap.
    taken[0] = true;
    for (std::size_t current = 0;;) {
        const IssuerLink link = index.link(current);
        if (link.self_issued) {
            // A self-issued leaf leaves the chain empty, so no root is reported.
            order.ends_in_root = current != 0;
            break;
        }
        if (!link.issuer || taken[*link.issuer])
            break;
        current = *link.issuer;
        taken[current] = true;
        order.chain.push_back(current - 1);
    }
    for (std::size_t position = 1; position < taken.size(); ++position) {
        if (!taken[position])
            order.unrelated.push_back(position - 1);
    }
    return order;
}

}  // namespace pfx
