/* The commands of the stand-in's check module (ioctl numbers) and the calls
 * it makes on request, shared by the module and its test. */
#ifndef STANDIN_CHECK_CALLS_H
#define STANDIN_CHECK_CALLS_H

enum check_command {
    CHECK_ADD_ONE = 7,
    CHECK_CRITICAL_SECTION = 11,
    /* The call named by the argument, made in process context with no lock
     * held, made under a spinlock, or made by the next interrupt. */
    CHECK_CALL_UNLOCKED = 12,
    CHECK_CALL_UNDER_SPINLOCK = 13,
    CHECK_CALL_ARM_INTERRUPT = 14,
    /* Undoes what the interrupt's call made; its result. */
    CHECK_CALL_INTERRUPT_RESULT = 15,
    /* The user address that copy_to_user and copy_from_user use. */
    CHECK_SET_USER = 16,
};

enum check_call {
    CALL_KMALLOC_KERNEL,
    CALL_KMALLOC_ATOMIC,
    CALL_VMALLOC,
    CALL_MUTEX_LOCK,
    CALL_MUTEX_LOCK_INTERRUPTIBLE,
    CALL_MUTEX_TRYLOCK,
    CALL_DOWN,
    CALL_DOWN_INTERRUPTIBLE,
    CALL_DOWN_TRYLOCK,
    CALL_COPY_TO_USER,
    CALL_COPY_FROM_USER,
    CALL_MSLEEP,
    CALL_SCHEDULE,
    CALL_WAIT_EVENT,
    CALL_WAIT_FOR_COMPLETION,
    CALL_UDELAY,
    CALL_MDELAY,
    CALL_DMA_ALLOC_KERNEL,
    CALL_DMA_ALLOC_ATOMIC,
    CALL_UNMAP_DATA_KERNEL,
    CALL_REQUEST_IRQ,
    CALL_FREE_IRQ,
    CALL_IOREMAP,
    CALL_IOREMAP_NOCACHE,
    CALL_IOUNMAP,
    CALL_CLASS_CREATE,
    CALL_PROC_CREATE,
    CALL_DEBUGFS_CREATE_FILE,
    CALL_COUNT
};

#endif
