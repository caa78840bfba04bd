#include "sio_config_dxe/config_record.h"

#include "sio/sio_access.h"
#include "sio_config_dxe/chip_detect.h"
#include "sio_config_dxe/sio_config_dxe.h"

namespace {

constexpr UINTN SIO_CONFIG_SIZE = sizeof(SIO_CONFIG);

// The legacy serial resources: the first two UARTs active at 0x3F8/IRQ 4 and 0x2F8/IRQ 3, the
// third and fourth set up at 0x3E8/IRQ 5 and 0x2E8/IRQ 7 but inactive.
template <UINTN N> constexpr VOID SioSetUartDefaults(SIO_UART_CONFIG (&Uart)[N]) {
  static_assert(N == 2 || N == 4);
  constexpr SIO_UART_CONFIG Legacy[4] = {
      {4, 0x03F8, 1}, {3, 0x02F8, 1}, {5, 0x03E8, 0}, {7, 0x02E8, 0}};
  for (UINTN Index = 0; Index < N; Index++) {
    Uart[Index] = Legacy[Index];
  }
}

// UARTs at their legacy bases, everything else 0 except LDN 7 of the keyless chip.
constexpr SIO_CONFIG SioDefaultConfig() {
  SIO_CONFIG Config{};
  SioSetUartDefaults(Config.Slot0.Uart);
  Config.Slot0.Ldn7Enable = 1;
  SioSetUartDefaults(Config.Slot1.Uart);
  SioSetUartDefaults(Config.Slot2.Uart);
  SioSetUartDefaults(Config.Slot3.Uart);
  SioSetUartDefaults(Config.Slot4.Uart);
  SioSetUartDefaults(Config.Slot5.Uart);
  SioSetUartDefaults(Config.Slot6.Uart);
  SioSetUartDefaults(Config.Slot7.Uart);
  SioSetUartDefaults(Config.Slot8.Uart);
  return Config;
}

// The default record, made by the compiler: the driver copies it rather than builds it.
constexpr SIO_CONFIG gSioDefaultConfig = SioDefaultConfig();

// Copies the default record's bytes from From up to its end into Config.
VOID SioCopyDefaults(SIO_CONFIG *Config, UINTN From) {
  CONST auto *Source = reinterpret_cast<CONST UINT8 *>(&gSioDefaultConfig);
  auto *To = reinterpret_cast<UINT8 *>(Config);
  for (UINTN Index = From; Index < SIO_CONFIG_SIZE; Index++) {
    To[Index] = Source[Index];
  }
}

// Reads the named variable into Config. A record stored by an older or foreign writer may be
// shorter than ours: the bytes it has are kept and the rest comes from the defaults, so that the
// full record written back never carries bytes that nobody set. FALSE when the variable is
// missing, longer than one record or unreadable; Config is then unspecified.
BOOLEAN SioReadRecord(CONST CHAR16 *Name, SIO_CONFIG *Config) {
  UINTN DataSize = SIO_CONFIG_SIZE;
  CONST EFI_STATUS Status =
      mRuntimeServices->GetVariable(Name, &SIO_CONFIG_VARIABLE_GUID, nullptr, &DataSize, Config);
  if (EFI_ERROR(Status)) {
    return FALSE;
  }
  SioCopyDefaults(Config, DataSize);
  return TRUE;
}

// Stores the live record and the defaults copy, in that order. A failed write leaves that stored
// record as it was; the next boot reads or recreates it.
VOID SioWriteRecords(CONST SIO_CONFIG *Live, CONST SIO_CONFIG *Defaults) {
  mRuntimeServices->SetVariable(SIO_CONFIG_VARIABLE_NAME, &SIO_CONFIG_VARIABLE_GUID,
                                SIO_CONFIG_VARIABLE_ATTRIBUTES, SIO_CONFIG_SIZE, Live);
  mRuntimeServices->SetVariable(SIO_CONFIG_DEFAULT_VARIABLE_NAME, &SIO_CONFIG_VARIABLE_GUID,
                                SIO_CONFIG_VARIABLE_ATTRIBUTES, SIO_CONFIG_SIZE, Defaults);
}

} // namespace

VOID SioSetConfigDefaults(SIO_CONFIG *Config) {
  SioCopyDefaults(Config, 0);
}

VOID SioSetSlotPresent(SIO_CONFIG *Record, UINT32 Slot, UINT8 Value) {
  if (Slot < SIO_CONFIG_SLOTS) {
    reinterpret_cast<UINT8 *>(Record)[SIO_CONFIG_SLOT_OFFSET[Slot]] = Value;
  }
}

VOID SioLoadOrCreateConfig(SIO_CONFIG *Config) {
  if (SioReadRecord(SIO_CONFIG_VARIABLE_NAME, Config)) {
    return;
  }

  // Missing, longer than one record, or unreadable: start both variables from the defaults.
  SioSetConfigDefaults(Config);
  SioWriteRecords(Config, Config);
}

VOID SioRefreshPresence(SIO_CONFIG *Config) {
  SIO_CONFIG Defaults;
  if (!SioReadRecord(SIO_CONFIG_DEFAULT_VARIABLE_NAME, &Defaults)) {
    // The defaults copy is written back below whatever happens: when the stored one cannot be
    // read, rebuild it rather than store bytes that nobody set.
    SioSetConfigDefaults(&Defaults);
  }

  Config->ChipCount = 0;
  Defaults.ChipCount = 0;
  for (UINTN Row = 0; Row < SIO_PROBE_TABLE_ROWS; Row++) {
    CONST SIO_PROBE_ENTRY *Entry = &gSioProbeTable[Row];
    CONST BOOLEAN Present = SioChipPresent(Entry);
    if (Present) {
      Config->ChipCount++;
      Defaults.ChipCount++;
    }
    SioSetSlotPresent(Config, Entry->ConfigSlot, Present);
    SioSetSlotPresent(&Defaults, Entry->ConfigSlot, Present);
    // Every row leaves configuration mode, present or not.
    SioExitConfig(Entry->ConfigPort, Entry->ExitKey);
  }

  SioWriteRecords(Config, &Defaults);
}
