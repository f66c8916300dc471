"""pulsepair: one pulsehub/pulsetap measurement between two hosts from one
command (see cli). hostrun, the definition of how a measurement runs on a
host, is also read by the Ansible mesh role and imports nothing of the
package."""
