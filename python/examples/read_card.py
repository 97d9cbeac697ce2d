"""Reads the serial number and the balance of the simulated card."""
import orvel
from orvel.testing import SimulatedCard

with SimulatedCard(balance=1500) as simulator, simulator.open_port() as port:
    card = orvel.Card(port)
    card.power_on()
    print("serial", card.serial_number().hex().upper())
    print("balance", card.balance())
    card.power_off()
