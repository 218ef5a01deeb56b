/* socsense: the on-chip ADC's temperature and supply voltages. */
#include "psdump.h"

#include <stdio.h>

#define XADC_BASE 0x83C00000u
#define XADC_SIZE 0x10000u
#define PLUSES "+++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++"

static volatile uint8_t *xadc_mmap_reg;

static unsigned code_at(uint32_t offset)
{
    /* The 12-bit conversion result lies in bits 4 to 15 of the word; the low four bits are
       dropped. */
    return (psdump_read32(xadc_mmap_reg, offset) >> 4) & 0xFFFu;
}

static float volts(uint32_t offset)
{
    /* 4096 steps span 3 V: code 2048 gives 1.500 V, and the highest code, 4095, gives 2.999 V. */
    return (float)code_at(offset) * 3.0f / 4096.0f;
}

int main(void)
{
    xadc_mmap_reg = psdump_map(XADC_BASE, XADC_SIZE, "Failed to map 0x%08x:0x%08x (%s)\n", 1);
    /* Scales the code to kelvin, then subtracts 273.15: code 2500 gives 307.465 K, printed as
       34.315C. */
    const float temperature = (float)(code_at(0x200) * 503.75 / 4096.0 - 273.15);
    printf("\n" PLUSES "\n");
    printf("\n Zynq Temperature ( < 85C )= %.3fC\n", temperature);
    printf("\n Zynq VCCINT Voltage (1.0V +/- 3%%) = %.3fV\n", volts(0x204));
    printf("\n Zynq VCCPINT Voltage (1.0V +/- 3%%) = %.3fV\n", volts(0x234));
    printf("\n Zynq VCCBRAM Voltage (1.0V +/- 3%%) = %.3fV\n", volts(0x218));
    printf("\n Zynq VCCAUX Voltage (1.8V +/- 5%%) = %.3fV\n", volts(0x208));
    printf("\n Zynq VCCDDR Voltage (1.5V +/- 5%%) = %.3fV\n", volts(0x23C));
    printf("\n" PLUSES "\n");
    return 0;
}
