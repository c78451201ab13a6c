'''A ModemManager stand-in for tests (a python-dbusmock template).

It does what the programs rely on: GetManagedObjects lists one modem (or
none, "modem": false) whose port is "port" and whose uid is "uid", and it
holds that port's device ("device") open and locked the way ModemManager
holds the ports of its modems. InhibitDevice(uid, true) lets go of the
device, InhibitDevice(uid, false) takes it back; so does the caller's
leaving the bus, as with ModemManager. Each of these is a line in the
mock's log:

    let go of UID for SENDER
    took back UID: released by SENDER
    took back UID: SENDER left the bus
'''

import fcntl
import os
import termios

import dbus

BUS_NAME = 'org.freedesktop.ModemManager1'
MAIN_OBJ = '/org/freedesktop/ModemManager1'
MAIN_IFACE = 'org.freedesktop.ModemManager1'
IS_OBJECT_MANAGER = True
SYSTEM_BUS = True

MODEM_IFACE = 'org.freedesktop.ModemManager1.Modem'
MODEM_PATH = '/org/freedesktop/ModemManager1/Modem/0'
MODEM_PORT_AT = 3  # MM_MODEM_PORT_TYPE_AT


def take_port(mock):
    if not mock.held_device or mock.port_fd is not None:
        return
    fd = os.open(mock.held_device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    fcntl.ioctl(fd, termios.TIOCEXCL)
    mock.port_fd = fd


def let_go_of_port(mock):
    if mock.port_fd is None:
        return
    # The exclusive flag belongs to the terminal, not to the descriptor.
    fcntl.ioctl(mock.port_fd, termios.TIOCNXCL)
    os.close(mock.port_fd)
    mock.port_fd = None


def load(mock, parameters):
    mock.uid = parameters.get('uid', '/sys/devices/usb1/1-2')
    mock.held_device = parameters.get('device', '')
    mock.port_fd = None
    mock.inhibitor = None
    port = parameters.get('port', 'ttyUSB0')
    if parameters.get('modem', True):
        mock.AddObject(MODEM_PATH, MODEM_IFACE, {
            'Device': dbus.String(mock.uid),
            'PrimaryPort': dbus.String(port),
            'Ports': dbus.Array([dbus.Struct((dbus.String(port), dbus.UInt32(MODEM_PORT_AT)), signature='su')],
                                signature='(su)'),
            'Manufacturer': dbus.String('Vavavediza test'),
        }, [])
    take_port(mock)

    def owner_changed(name, old_owner, new_owner):
        if new_owner == '' and name == mock.inhibitor:
            mock.inhibitor = None
            take_port(mock)
            mock.log(f'took back {mock.uid}: {name} left the bus')

    mock.connection.add_signal_receiver(owner_changed, signal_name='NameOwnerChanged',
                                        dbus_interface='org.freedesktop.DBus', path='/org/freedesktop/DBus')
    mock.log('ready')


@dbus.service.method(MAIN_IFACE, in_signature='sb', out_signature='', sender_keyword='sender')
def InhibitDevice(self, uid, inhibit, sender=None):
    if uid != self.uid:
        raise dbus.exceptions.DBusException(f'No device with uid {uid}',
                                            name='org.freedesktop.ModemManager1.Error.Core.NotFound')
    if inhibit:
        if self.inhibitor is not None:
            raise dbus.exceptions.DBusException('Already inhibited',
                                                name='org.freedesktop.ModemManager1.Error.Core.InProgress')
        self.inhibitor = sender
        let_go_of_port(self)
        self.log(f'let go of {uid} for {sender}')
        return
    if self.inhibitor != sender:
        raise dbus.exceptions.DBusException('Not inhibited by the caller',
                                            name='org.freedesktop.ModemManager1.Error.Core.Failed')
    self.inhibitor = None
    take_port(self)
    self.log(f'took back {uid}: released by {sender}')
