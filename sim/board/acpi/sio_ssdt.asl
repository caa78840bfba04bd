/*
 * Super I/O table of the default board: the two serial ports that the early SIO code sets up
 * (COM1 at 0x3F8 on IRQ 4, COM2 at 0x2F8 on IRQ 3) on the LPC bridge. SioConfigDxe installs the
 * table of this file whose OEM table id is "TOLMSIO"; keep that id exactly seven letters so the
 * eighth byte of the field is zero.
 */
DefinitionBlock ("", "SSDT", 2, "BRDFW ", "TOLMSIO", 0x00000001)
{
    External (\_SB.PCI0.LPCB, DeviceObj)

    Scope (\_SB.PCI0.LPCB)
    {
        Device (UAR1)
        {
            Name (_HID, EisaId ("PNP0501"))
            Name (_UID, 1)
            Name (_DDN, "COM1")
            Method (_STA, 0, NotSerialized)
            {
                Return (0x0F)
            }
            Name (_CRS, ResourceTemplate ()
            {
                IO (Decode16, 0x03F8, 0x03F8, 0x01, 0x08)
                IRQNoFlags () {4}
            })
        }

        Device (UAR2)
        {
            Name (_HID, EisaId ("PNP0501"))
            Name (_UID, 2)
            Name (_DDN, "COM2")
            Method (_STA, 0, NotSerialized)
            {
                Return (0x0F)
            }
            Name (_CRS, ResourceTemplate ()
            {
                IO (Decode16, 0x02F8, 0x02F8, 0x01, 0x08)
                IRQNoFlags () {3}
            })
        }
    }
}
