#include "sio_config_dxe/chip_detect.h"

#include "sio/sio_access.h"
#include "sio_config_dxe/legacy_devices.h"

constexpr SIO_PROBE_ENTRY gSioProbeTable[SIO_PROBE_TABLE_ROWS] = {
    {0x164E, 0xFF, 0xFF, 0xF4, 0, 0xFF, {0x03, 0x02, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFF, 0xFF},
    {0x002E, 0x87, 0xAA, 0xFF, 1, 0x05, {0x02, 0x03, 0xFF, 0xFF, 0xFF, 0xFF}, 0x00, 0x01},
    {0x004E, 0x87, 0xAA, 0xFF, 2, 0x05, {0x02, 0x03, 0xFF, 0xFF, 0xFF, 0xFF}, 0x00, 0x01},
    {0x002E, 0x55, 0xAA, 0xFF, 3, 0x07, {0x04, 0x05, 0x0B, 0x0C, 0x0D, 0x0E}, 0x00, 0x03},
    {0x004E, 0x55, 0xAA, 0xFF, 4, 0x07, {0x04, 0x05, 0x0B, 0x0C, 0x0D, 0x0E}, 0x00, 0x03},
    {0x164E, 0x55, 0xAA, 0xFF, 5, 0x07, {0x04, 0x05, 0x0B, 0x0C, 0x0D, 0x0E}, 0x00, 0x03},
    {0x002E, 0x67, 0xAA, 0xFF, 6, 0xFF, {0x00, 0x01, 0x02, 0x03, 0xFF, 0xFF}, 0xFF, 0xFF},
    {0x004E, 0x67, 0xAA, 0xFF, 7, 0xFF, {0x00, 0x01, 0x02, 0x03, 0xFF, 0xFF}, 0xFF, 0xFF},
    {0x03F0, 0x87, 0xAA, 0xFF, 8, 0x05, {0x02, 0x03, 0xFF, 0xFF, 0xFF, 0xFF}, 0x00, 0x01},
};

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
