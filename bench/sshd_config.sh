# Sourced by the bench scripts: the configuration of a throw-away sshd for their scp rows, keyed to
# the files in one folder (host key, authorized keys, pid file), on one address and port only.
# write_sshd_config <folder> <port> <address> <cipher>: writes <folder>/sshd_config.
write_sshd_config() {
  local s="$1" port="$2" address="$3" cipher="$4"
  cat >"$s/sshd_config" <<CONF
Port $port
ListenAddress $address
HostKey $s/host_key
PidFile $s/sshd.pid
AuthorizedKeysFile $s/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
Compression no
Ciphers $cipher
Subsystem sftp internal-sftp
LogLevel ERROR
CONF
}
