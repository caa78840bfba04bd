#include "sio_config_dxe/config_record.h"

#include "sio/sio_access.h"
#include "sio_config_dxe/chip_detect.h"
#include "sio_config_dxe/sio_config_dxe.h"

namespace {

constexpr UINTN SIO_CONFIG_SIZE = sizeof(SIO_CONFIG);

VOID SioSetUart(SIO_UART_CONFIG &Uart, UINT8 Irq, UINT16 Base, UINT8 Enable) {
  Uart.Irq = Irq;
  Uart.Base = Base;
  Uart.Enable = Enable;
}

// The legacy serial resources: the first two UARTs active at 0x3F8/IRQ 4 and 0x2F8/IRQ 3, the
// third and fourth set up at 0x3E8/IRQ 5 and 0x2E8/IRQ 7 but inactive.
template <UINTN N> VOID SioSetUartDefaults(SIO_UART_CONFIG (&Uart)[N]) {
  static_assert(N == 2 || N == 4);
  SioSetUart(Uart[0], 4, 0x03F8, 1);
  SioSetUart(Uart[1], 3, 0x02F8, 1);
  if constexpr (N == 4) {
    SioSetUart(Uart[2], 5, 0x03E8, 0);
    SioSetUart(Uart[3], 7, 0x02E8, 0);
  }
}

// Reads a whole record from the named variable into Config. TRUE only when the variable held
// exactly one record; on FALSE the content of Config is unspecified.
BOOLEAN SioReadRecord(CONST CHAR16 *Name, SIO_CONFIG *Config, UINTN *StoredSize) {
  UINTN DataSize = SIO_CONFIG_SIZE;
  CONST EFI_STATUS Status =
      mRuntimeServices->GetVariable(Name, &SIO_CONFIG_VARIABLE_GUID, nullptr, &DataSize, Config);
  *StoredSize = DataSize;
  return !EFI_ERROR(Status);
}

VOID SioWriteRecord(CONST CHAR16 *Name, CONST SIO_CONFIG *Config) {
  // A failed write leaves the stored record as it was; the next boot reads or recreates it.
  mRuntimeServices->SetVariable(Name, &SIO_CONFIG_VARIABLE_GUID, SIO_CONFIG_VARIABLE_ATTRIBUTES,
                                SIO_CONFIG_SIZE, Config);
}

} // namespace

VOID SioSetConfigDefaults(SIO_CONFIG *Config) {
  auto *Bytes = reinterpret_cast<UINT8 *>(Config);
  for (UINTN Index = 0; Index < SIO_CONFIG_SIZE; Index++) {
    Bytes[Index] = 0;
  }
  SioSetUartDefaults(Config->Slot0.Uart);
  Config->Slot0.Ldn7Enable = 1;
  SioSetUartDefaults(Config->Slot1.Uart);
  SioSetUartDefaults(Config->Slot2.Uart);
  SioSetUartDefaults(Config->Slot3.Uart);
  SioSetUartDefaults(Config->Slot4.Uart);
  SioSetUartDefaults(Config->Slot5.Uart);
  SioSetUartDefaults(Config->Slot6.Uart);
  SioSetUartDefaults(Config->Slot7.Uart);
  SioSetUartDefaults(Config->Slot8.Uart);
}

VOID SioSetSlotPresent(SIO_CONFIG *Record, UINT32 Slot, UINT8 Value) {
  switch (Slot) {
  case 0:
    Record->Slot0.Present = Value;
    break;
  case 1:
    Record->Slot1.Present = Value;
    break;
  case 2:
    Record->Slot2.Present = Value;
    break;
  case 3:
    Record->Slot3.Present = Value;
    break;
  case 4:
    Record->Slot4.Present = Value;
    break;
  case 5:
    Record->Slot5.Present = Value;
    break;
  case 6:
    Record->Slot6.Present = Value;
    break;
  case 7:
    Record->Slot7.Present = Value;
    break;
  case 8:
    Record->Slot8.Present = Value;
    break;
  default:
    break;
  }
}

VOID SioLoadOrCreateConfig(SIO_CONFIG *Config) {
  UINTN StoredSize = 0;
  if (SioReadRecord(SIO_CONFIG_VARIABLE_NAME, Config, &StoredSize)) {
    if (StoredSize < SIO_CONFIG_SIZE) {
      // A record stored by an older or foreign writer may be shorter than ours. Keep the bytes it
      // has and take the rest from the defaults, so that the full record written back by the
      // refresh never carries bytes that nobody set.
      SIO_CONFIG Defaults;
      SioSetConfigDefaults(&Defaults);
      CONST auto *From = reinterpret_cast<CONST UINT8 *>(&Defaults);
      auto *To = reinterpret_cast<UINT8 *>(Config);
      for (UINTN Index = StoredSize; Index < SIO_CONFIG_SIZE; Index++) {
        To[Index] = From[Index];
      }
    }
    return;
  }

  // Missing, longer than one record, or unreadable: start both variables from the defaults.
  SioSetConfigDefaults(Config);
  SioWriteRecord(SIO_CONFIG_VARIABLE_NAME, Config);
  SioWriteRecord(SIO_CONFIG_DEFAULT_VARIABLE_NAME, Config);
}

VOID SioRefreshPresence(SIO_CONFIG *Config) {
  SIO_CONFIG Defaults;
  UINTN StoredSize = 0;
  if (!SioReadRecord(SIO_CONFIG_DEFAULT_VARIABLE_NAME, &Defaults, &StoredSize) ||
      StoredSize != SIO_CONFIG_SIZE) {
    // The defaults copy is written back below whatever happens: when the stored one cannot be
    // read as one whole record, rebuild it rather than store bytes that nobody set.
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

  SioWriteRecord(SIO_CONFIG_VARIABLE_NAME, Config);
  SioWriteRecord(SIO_CONFIG_DEFAULT_VARIABLE_NAME, &Defaults);
}
