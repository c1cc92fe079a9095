// CKelInterface::Initialise: the operation table, the settings read from the
// configuration, and the parity constants of F2h media.
#include "kel/medium.h"
#include "kel/config.h"
#include "kel/debug.h"
#include "kel/kel_interface.h"
#include "kel/kel_trace.h"
#include "kel/volctrl.h"
#include "settings_warnings.h"

#include <cstdio>
#include <string>

namespace {

// The flush policy a file's close asks for: 0 (nothing until the next Sync)
// or 1 (the changed metadata). The engine's other policies are not a
// close's: 2 ends the volume's editing until it is mounted again (the step
// before a finalisation), 3 and 5 erase the volume, 4 rolls it back, and
// above 6 the close fails. A stored value above 1 is taken as 1, and a
// "Warning" says so.
std::uint8_t CloseFlushPolicy(std::uint32_t stored) {
  const std::uint8_t policy = static_cast<std::uint8_t>(stored & 0xFF);
  if (policy <= 1) return policy;
  char text[320];
  std::snprintf(text, sizeof text,
                "\"Default Fs Flush Policy\" %u is taken as 1: a file's close writes the changed metadata (1) or "
                "nothing until the next Sync (0); the other flush policies would stop, erase or roll back the volume",
                static_cast<unsigned>(policy));
  kel::WarnSetting(text);
  return 1;
}

}  // namespace

HRESULT CKelInterface::Initialise(const FileSystemOperations* operations) {
  if (operations) m_ops = *operations;
  else m_ops = FileSystemOperations{};

  RuvoCtrlVolume::m_maxWriteRetryR = getConfigLong("Max Write Retry R", 9);
  RuvoCtrlVolume::m_verifyOnWrite = getConfigBinary("Verify On Write", true);
  RuvoCtrlVolume::m_discSpanThld = getConfigLong("Disc Span Threshold", 0);
  RuvoCtrlVolume::m_isDiscSpanInhibit = getConfigBinary("Disc Span Inhibit", false);
  RuvoCtrlVolume::m_writeBufferMb = getConfigLong("Write Buffer MB", 0);
  // Taken only when shorter than the buffer; otherwise the empty default.
  char directory[1024] = {0};
  if (getConfigString("Debug File Directory Path", directory, sizeof directory, "") != 0)
    directory[0] = '\0';
  const std::uint32_t trace_level = getConfigLong("Debug File Trace Level", 0);
  const std::uint32_t delete_level = getConfigLong("FS Cache Delete Level", 0);
  RuvoCtrlVolume::m_packedWriteMode = getConfigBinary("Packed Write Mode", true);
  RuvoCtrlVolume::m_pckdWrtMaxFNum = getConfigLong("Packed Write Max File Num", 8192);
  RuvoCtrlVolume::m_pckdWrtEndSects = getConfigLong("Packed Write End Sects", 0x200000);
  m_rollbackMountOnError = getConfigBinary("Rollback Mount On Error", false);

  // The level is always taken; the directory only with a level and a
  // non-empty path (SetDebugFile keeps the old one otherwise).
  SetDebugFile(directory, trace_level);
  SetFsCacheDeleteLevel(delete_level);
  // Read once the trace file is set, so that its Warning reaches the file;
  // so are the Warnings about settings not taken as they stand.
  RuvoCtrlVolume::m_dfltFsFlshPlcy = CloseFlushPolicy(getConfigLong("Default Fs Flush Policy", 0));
  kel::WarnMistypedSettings();
  kel::WarnWriteBufferSize(RuvoCtrlVolume::m_writeBufferMb);
  kel::WarnTraceFolder(directory, trace_level);

  if (m_ops.GetMediumType && medium::parity_516_512(m_ops.GetMediumType())) {
    kel::ApplyF2hParityConstants();
    const kel::ParityConstants& p = kel::WriterParityConstants();
    KelTrace(0, 2, 0, __FILE__, u"AnnulusFileIO::UserDataFileIOImpl::setupParityConstant", __LINE__,
             u"TOTALSYMBOLS=%lld,PARITYSYMBOLS=%lld,DATASYMBOLS=%lld,PARITYSYMBOLS_BYTES=%lld,"
             u"DATASYMBOLS_BYTES=%lld",
             p.TotalSymbols, p.ParitySymbols, p.DataSymbols, p.ParitySymbolsBytes,
             p.DataSymbolsBytes);
  }
  return S_OK;
}
