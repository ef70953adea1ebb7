// The ASN.1 layer: the BER reader and the DER writer.
#pragma once

// this folder
#include "crypto/BERPackedData.h"
#include "crypto/BERPacker.h"
