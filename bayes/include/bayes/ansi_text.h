// The engine's names for the shared Windows-1252 and BSTR helpers (kstext).
#pragma once
#include "kstext/ansi_text.h"

namespace bayes {

using kstext::AnsiByteForCodePoint;
using kstext::AnsiToBstr;
using kstext::BSTR;
using kstext::BstrLength;
using kstext::CodePointForAnsiByte;
using kstext::E_OUTOFMEMORY;
using kstext::E_UNEXPECTED;
using kstext::FreeBstr;
using kstext::S_OK;
using kstext::WideToAnsi;

}  // namespace bayes
