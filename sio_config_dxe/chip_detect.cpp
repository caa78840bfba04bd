#include "sio_config_dxe/chip_detect.h"

#include "sio/sio_access.h"
#include "sio/sio_placements.h"
#include "sio_config_dxe/legacy_devices.h"

// Per placement, what only the driver needs: the chip ID a keyless chip must show and the
// logical device numbers of its legacy devices.
#define SIO_PROBE_ROW(Slot, ExpectedId, KbcLdn, UartLdns, FdcLdn, LptLdn)                          \
  {                                                                                                \
    SIO_PLACEMENTS[Slot].ConfigPort, SIO_PLACEMENTS[Slot].EnterKey, SIO_PLACEMENTS[Slot].ExitKey,  \
        ExpectedId, Slot, KbcLdn, UartLdns, FdcLdn, LptLdn                                         \
  }
#define SIO_UARTS(...)                                                                             \
  { __VA_ARGS__ }

constexpr SIO_PROBE_ENTRY gSioProbeTable[SIO_PROBE_TABLE_ROWS] = {
    SIO_PROBE_ROW(0, 0xF4, 0xFF, SIO_UARTS(0x03, 0x02, 0xFF, 0xFF, 0xFF, 0xFF), 0xFF, 0xFF),
    SIO_PROBE_ROW(1, 0xFF, 0x05, SIO_UARTS(0x02, 0x03, 0xFF, 0xFF, 0xFF, 0xFF), 0x00, 0x01),
    SIO_PROBE_ROW(2, 0xFF, 0x05, SIO_UARTS(0x02, 0x03, 0xFF, 0xFF, 0xFF, 0xFF), 0x00, 0x01),
    SIO_PROBE_ROW(3, 0xFF, 0x07, SIO_UARTS(0x04, 0x05, 0x0B, 0x0C, 0x0D, 0x0E), 0x00, 0x03),
    SIO_PROBE_ROW(4, 0xFF, 0x07, SIO_UARTS(0x04, 0x05, 0x0B, 0x0C, 0x0D, 0x0E), 0x00, 0x03),
    SIO_PROBE_ROW(5, 0xFF, 0x07, SIO_UARTS(0x04, 0x05, 0x0B, 0x0C, 0x0D, 0x0E), 0x00, 0x03),
    SIO_PROBE_ROW(6, 0xFF, 0xFF, SIO_UARTS(0x00, 0x01, 0x02, 0x03, 0xFF, 0xFF), 0xFF, 0xFF),
    SIO_PROBE_ROW(7, 0xFF, 0xFF, SIO_UARTS(0x00, 0x01, 0x02, 0x03, 0xFF, 0xFF), 0xFF, 0xFF),
    SIO_PROBE_ROW(8, 0xFF, 0x05, SIO_UARTS(0x02, 0x03, 0xFF, 0xFF, 0xFF, 0xFF), 0x00, 0x01),
};
static_assert(SIO_PROBE_TABLE_ROWS == SIO_PLACEMENT_COUNT);

namespace {

constexpr UINT8 SIO_IRQ_MASK = 0x0F;

// Selects the LDN and tells whether its activation register is set.
BOOLEAN SioLdnActive(UINT16 Port, UINT8 Ldn) {
  SioWriteReg(Port, SIO_REG_LDN, Ldn);
  return SioReadReg(Port, SIO_REG_ACTIVATE) != 0;
}

} // namespace

BOOLEAN SioChipPresent(CONST SIO_PROBE_ENTRY *Row) {
  CONST UINT16 Port = Row->ConfigPort;
  SioEnterConfig(Port, Row->EnterKey);
  CONST UINT8 Id = SioReadReg(Port, SIO_REG_CHIP_ID);
  if (Row->EnterKey != SIO_KEY_NONE) {
    return Id != SIO_NO_CHIP;
  }
  // A keyless chip has no configuration mode to guard its registers: only its own ID counts.
  return Id == Row->ExpectedId;
}

VOID SioProbeUart(UINT16 ConfigPort, UINT8 Ldn) {
  if (Ldn == SIO_LDN_NONE) {
    return;
  }
  if (!SioLdnActive(ConfigPort, Ldn)) {
    return;
  }
  CONST UINT8 BaseHigh = SioReadReg(ConfigPort, SIO_REG_BASE_HIGH);
  CONST UINT8 BaseLow = SioReadReg(ConfigPort, SIO_REG_BASE_LOW);
  CONST UINT8 Irq = static_cast<UINT8>(SioReadReg(ConfigPort, SIO_REG_IRQ) & SIO_IRQ_MASK);
  SioPublishSerialPort(static_cast<UINT16>((BaseHigh << 8) | BaseLow), Irq);
}

VOID SioDetectAndPublish(VOID) {
  // The keyboard and parallel port are published from the first chip that has them active;
  // every chip with an active floppy controller publishes one.
  BOOLEAN KeyboardDone = FALSE;
  BOOLEAN ParallelDone = FALSE;

  for (UINTN Index = 0; Index < SIO_PROBE_TABLE_ROWS; Index++) {
    CONST SIO_PROBE_ENTRY *Row = &gSioProbeTable[Index];
    CONST UINT16 Port = Row->ConfigPort;
    if (SioChipPresent(Row)) {
      if (!KeyboardDone && Row->KbcLdn != SIO_LDN_NONE && SioLdnActive(Port, Row->KbcLdn)) {
        // Keyboard, mouse, keyboard: consumers of the keyboard instance find it on two handles.
        SioPublishPs2Keyboard();
        SioPublishPs2Mouse();
        SioPublishPs2Keyboard();
        KeyboardDone = TRUE;
      }
      for (UINTN Uart = 0; Uart < SIO_PROBE_UART_LDNS; Uart++) {
        SioProbeUart(Port, Row->UartLdn[Uart]);
      }
      if (Row->FdcLdn != SIO_LDN_NONE && SioLdnActive(Port, Row->FdcLdn)) {
        SioPublishFloppy();
      }
      if (!ParallelDone && Row->LptLdn != SIO_LDN_NONE && SioLdnActive(Port, Row->LptLdn)) {
        ParallelDone = TRUE;
        SioPublishParallelPort();
      }
    }
    SioExitConfig(Port, Row->ExitKey);
  }
}
