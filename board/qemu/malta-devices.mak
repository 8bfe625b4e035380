# The devices of the emulator the boards run on: the Malta board and what it
# builds in (the PIIX4 south bridge, its SuperIO's serial, parallel, floppy
# and keyboard ports, the flash, the RTC), the pcnet32 network card and the
# i6300ESB watchdog. Nothing else: the emulator is configured without its
# default device set (configure --without-default-devices), so a device that
# is not named here, or selected by one named here, is not built.

# Always required on this architecture.
CONFIG_SEMIHOSTING=y

CONFIG_MALTA=y
CONFIG_MIPS_CPS=y
CONFIG_MIPS_ITU=y
CONFIG_ISA_BUS=y
CONFIG_PCI=y
CONFIG_PIIX4=y
CONFIG_ACPI=y
CONFIG_ACPI_PIIX4=y
CONFIG_APM=y
CONFIG_ACPI_SMBUS=y
CONFIG_SMBUS_EEPROM=y
CONFIG_I8254=y
CONFIG_I8257=y
CONFIG_I8259=y
CONFIG_MC146818RTC=y
CONFIG_SERIAL=y
CONFIG_SERIAL_ISA=y
CONFIG_PARALLEL=y
CONFIG_PCKBD=y
CONFIG_FDC=y
CONFIG_PFLASH_CFI01=y
CONFIG_EMPTY_SLOT=y

CONFIG_PCNET_PCI=y
CONFIG_WDT_IB6300ESB=y
