#include "pfx_converter_app.h"

namespace pfx {

// "Convert to PEM": the key unencrypted, then its certificate, then the others, in a file only its owner may read.
void PfxConverterApp::convert_to_pem()
{
    run_conversion(pem_conversion);
}

}  // namespace pfx
