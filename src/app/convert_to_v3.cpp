#include "pfx_converter_app.h"

namespace pfx {

// "Convert to PFX v3": the same key and certificates in a new PKCS#12 file under the same password, with the
// strongest protection the readers of such files accept.
void PfxConverterApp::convert_to_v3()
{
    run_conversion(upgrade_conversion);
}

}  // namespace pfx
